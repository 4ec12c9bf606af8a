// Admission: accepting a connection, greeting it, and turning its login into a table entry.

#include "relay/ConnectionCounter.h"
#include "relay/RelayCore.h"

#include "wire/Packet.h"
#include "wire/Transfer.h"

#include <vector>

void CRelayCore::OnAcceptReady()
{
    CEventScope scope(*this);
    if (PacesPerSource()) {
        const ConnectionKey nKey = ++m_nLastKey;
        AcceptFromSource(nKey, m_listener.Accept(nKey));
        UpdateAccepting();
        return;
    }
    // One connection at a time: accepting stays paused until the accept timer finds room.
    m_listener.PauseAccepting();
    Bump(m_counters.m_nAcceptPauses);
    m_timers.SetTimer(kAcceptTimer, m_limits.m_nAcceptPauseMs);

    const ConnectionKey nKey = ++m_nLastKey;
    std::unique_ptr<CPeerLink> pLink = m_listener.Accept(nKey);
    if (!pLink)
        return; // nothing to greet; accepting resumes with the accept timer
    Bump(m_counters.m_nAccepted);
    Greet(nKey, std::move(pLink));
}

void CRelayCore::Greet(ConnectionKey nKey, std::unique_ptr<CPeerLink> pLink)
{
    const uint64_t nConnection = static_cast<uint64_t>(g_nNextConnection++);
    SendPacket(*pLink, CPacket(static_cast<uint32_t>(nConnection), static_cast<uint32_t>(nConnection >> 32)));
    m_pending[nKey] = std::move(pLink);
    StartDeadline(nKey);
    const std::string strWho = PendingWho(nKey);
    std::string strLine = "accepted " + strWho + ", greeted with number " + std::to_string(nConnection);
    if (auto source = m_sourceOf.find(nKey); source != m_sourceOf.end() && strWho.find(" from ") == std::string::npos)
        strLine += ", from " + (source->second.empty() ? std::string("an unknown address") : source->second);
    Log(strLine);
}

// Before its login a connection may only log in; anything else is dropped.
void CRelayCore::OnPendingFrame(ConnectionKey nKey, const SharedFrame& frame)
{
    // Its frames are held to the login limit, and so is what decoding one may allocate.
    class COneFrame : public CMessageLink {
    public:
        explicit COneFrame(SharedFrame frame) : m_frame(std::move(frame)) {}
        void SendFrame(const SharedFrame&) override {}
        SharedFrame TakeFrame() override { return std::move(m_frame); }

    private:
        SharedFrame m_frame;
    } one(frame);
    CPacket packet;
    ReceivePacket(one, packet, kLoginMaxFrameBytes);
    if (packet.m_nKind == PK_LOGIN)
        Login(nKey, packet);
}

void CRelayCore::Login(ConnectionKey nKey, const CPacket& login)
{
    const std::string strWho = PendingWho(nKey);
    if (m_strPasswordDigest.empty() || login.m_strDigest != m_strPasswordDigest) {
        // The deadline keeps running: accepting resumes early only when it passes.
        Refuse(nKey, strWho, RefusalReason::WrongPassword, "wrong password");
        return;
    }
    StopDeadline(nKey);

    PeerInfo peer;
    peer.m_strName = login.m_strName;
    peer.m_nRole = login.m_nRole;
    peer.m_strEndpoint = m_pending.at(nKey)->GetRemoteEndpoint();
    const std::string strNewcomer = Describe(peer, nKey);
    if (FirstByName(m_peers, m_names, peer.m_strName, RoleFilter::Viewers) != m_peers.end()) {
        Refuse(nKey, strNewcomer, RefusalReason::ViewerNameTaken, "a viewer already has the name");
        return;
    }
    if (IsServer(peer) && FirstByName(m_peers, m_names, peer.m_strName, RoleFilter::Any) != m_peers.end()) {
        Refuse(nKey, strNewcomer, RefusalReason::NameTaken, "a peer already has the name");
        return;
    }
    // Accepting resumes only below the limit, but connections accepted before the table filled
    // may still be waiting for their login: the limit itself is checked here, so the table never
    // holds more.
    if (m_peers.size() >= MaxPeers()) {
        Refuse(nKey, strNewcomer, RefusalReason::RelayFull,
               ("the relay is full (" + std::to_string(MaxPeers()) + " peers)").c_str());
        return;
    }

    // Its address is kept: the peer's departure ends that address's pause early.
    peer.m_pLink = TakePending(nKey);
    peer.m_strAddress = peer.m_pLink->GetLocalAddress();
    peer.m_pLink->SetMaxFrameBytes(m_limits.m_nMaxFrameBytes);

    CPeerLink& link = *peer.m_pLink;
    const PeerInfo& entry = m_peers.emplace(nKey, std::move(peer)).first->second;
    Bump(m_counters.m_nAdmitted);
    m_names.Add(nKey, entry.m_strName);
    m_presence.WritePresence(entry.m_strAddress, entry.m_nRole == 0 ? PresenceRole::Server : PresenceRole::Viewer,
                             entry.m_strName);
    Log("admitted " + strNewcomer + " on the relay's address " +
        (entry.m_strAddress.empty() ? "(unknown)" : entry.m_strAddress));

    if (IsServer(entry)) {
        m_console.AddServerName(entry.m_strName);
        m_console.ShowSettings(m_nPort, m_strPassword);
        return;
    }
    std::vector<std::string> servers;
    for (const auto& [nPeerKey, other] : m_peers) {
        if (IsServer(other))
            servers.push_back(other.m_strName);
    }
    SendPacket(link, CPacket(servers));
}

// Nothing is sent: the peer only sees its connection end.
void CRelayCore::Refuse(ConnectionKey nKey, const std::string& strWho, RefusalReason reason, const char* pszReason)
{
    Bump(m_counters.m_refused[static_cast<int>(reason)]);
    std::unique_ptr<CPeerLink> pLink = TakePending(nKey);
    pLink->End();
    Retire(std::move(pLink));
    // A wrong guess keeps its deadline, and its address keeps waiting on it until it passes.
    if (AdmissionTimerOf(nKey) == 0)
        m_sourceOf.erase(nKey);
    Log("refused " + strWho + ": " + pszReason);
}

// Takes a greeted connection out of the waiting ones; its address has one fewer waiting.
std::unique_ptr<CPeerLink> CRelayCore::TakePending(ConnectionKey nKey)
{
    auto pending = m_pending.find(nKey);
    std::unique_ptr<CPeerLink> pLink = std::move(pending->second);
    m_pending.erase(pending);
    if (auto source = m_sourceOf.find(nKey); source != m_sourceOf.end()) {
        if (auto state = m_sources.find(source->second); state != m_sources.end() && state->second.m_nWaiting > 0) {
            --state->second.m_nWaiting;
            DropIdleSource(source->second);
        }
    }
    return pLink;
}

TimerId CRelayCore::TakeTimerId()
{
    if (m_freeTimers.empty())
        return m_nNextTimer++;
    return m_freeTimers.extract(m_freeTimers.begin()).value();
}

void CRelayCore::GiveBackTimerId(TimerId nId)
{
    m_timers.KillTimer(nId);
    m_freeTimers.insert(nId);
}

void CRelayCore::StartDeadline(ConnectionKey nKey)
{
    const TimerId nId = TakeTimerId();
    m_deadlines[nId] = nKey;
    m_timers.SetTimer(nId, m_limits.m_nAdmissionTimeoutMs);
}

void CRelayCore::StopDeadline(ConnectionKey nKey)
{
    if (const TimerId nId = AdmissionTimerOf(nKey)) {
        m_deadlines.erase(nId);
        GiveBackTimerId(nId);
    }
}

void CRelayCore::OnAdmissionDeadline(TimerId nId)
{
    const ConnectionKey nKey = m_deadlines.at(nId);
    StopDeadline(nKey);
    if (m_pending.contains(nKey)) {
        const std::string strWho = PendingWho(nKey);
        std::unique_ptr<CPeerLink> pLink = TakePending(nKey);
        pLink->End();
        Retire(std::move(pLink));
        Bump(m_counters.m_nAdmissionTimeouts);
        Log("ended " + strWho + ": no login within " + std::to_string(m_limits.m_nAdmissionTimeoutMs) + " ms");
    }
    AcceptAgainSoon(nKey);
    m_sourceOf.erase(nKey);
}

void CRelayCore::OnAcceptTimer()
{
    m_timers.KillTimer(kAcceptTimer);
    if (PacesPerSource()) {
        m_bAcceptRetry = false;
        GreetWaitingSources();
        return; // the listener follows the limits (UpdateAccepting)
    }
    if (m_peers.size() < MaxPeers())
        m_listener.ResumeAccepting();
}

void CRelayCore::AcceptAgainSoon(ConnectionKey nKey)
{
    m_timers.SetTimer(kAcceptTimer, 0);
    if (!PacesPerSource())
        return;
    if (auto source = m_sourceOf.find(nKey); source != m_sourceOf.end()) {
        if (auto state = m_sources.find(source->second); state != m_sources.end() && state->second.m_nPauseTimer != 0)
            m_timers.SetTimer(state->second.m_nPauseTimer, 0);
    }
}
