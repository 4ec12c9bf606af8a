// Admission: taking a connection, greeting it, and turning its login into a table entry. When
// each of these may happen is pacing's to say (AdmissionPacing.h); what happens is here.

#include "relay/RelayCore.h"

#include "wire/Packet.h"
#include "wire/Transfer.h"

#include <utility>
#include <vector>

void CRelayCore::OnAcceptReady()
{
    CEventScope scope(*this);
    m_pPacing->BeforeAccept();
    const ConnectionKey nKey = ++m_nLastKey;
    std::unique_ptr<CPeerLink> pLink = m_listener.Accept(nKey);
    if (!pLink) {
        m_pPacing->AcceptFailed(); // nothing to greet
        m_pPacing->UpdateAccepting();
        return;
    }
    Bump(m_counters.m_nAccepted);
    const std::string strSource = pLink->GetSource();
    const AcceptDecision decision = m_pPacing->Accepted(nKey, strSource);
    if (decision.m_nShed != 0)
        ShedWaiting(decision.m_nShed, decision.m_strShedWhy);
    const std::string strFrom = strSource.empty() ? std::string("an unknown address") : strSource;
    switch (decision.m_verdict) {
    case AcceptDecision::Verdict::Greet:
        Greet(nKey, std::move(pLink));
        break;
    case AcceptDecision::Verdict::Hold:
        m_waiting[nKey].m_pLink = std::move(pLink);
        Log("holding connection " + std::to_string(nKey) + " from " + strFrom +
            " until that address's accept pause is over");
        break;
    case AcceptDecision::Verdict::Refuse:
        pLink->End();
        Bump(m_counters.m_refused[static_cast<int>(RefusalReason::TooManyWaiting)]);
        Log("refused connection " + std::to_string(nKey) + " from " + strFrom + ": " + decision.m_strWhy);
        break;
    }
    m_pPacing->UpdateAccepting();
}

void CRelayCore::Greet(ConnectionKey nKey, std::unique_ptr<CPeerLink> pLink)
{
    const uint64_t nConnection = m_connections.Take();
    SendPacket(*pLink, CPacket(static_cast<uint32_t>(nConnection), static_cast<uint32_t>(nConnection >> 32)));
    WaitingConnection& waiting = m_waiting[nKey];
    waiting.m_pLink = std::move(pLink);
    waiting.m_state = WaitState::Greeted;
    m_pPacing->Greeted(nKey);
    Log("accepted " + WaitingWho(nKey) + ", greeted with number " + std::to_string(nConnection));
}

// Before its login a connection may only log in; anything else is dropped. Its frames were read
// under the login limit, and so was what decoding one could allocate.
void CRelayCore::OnWaitingMessage(ConnectionKey nKey, const SharedFrame& frame, const CPacket& packet)
{
    const auto found = m_waiting.find(nKey);
    if (found == m_waiting.end())
        return; // ended, refused or shed: nothing it sends counts
    WaitingConnection& waiting = found->second;
    if (waiting.m_state == WaitState::Greeted) {
        if (packet.m_nKind == PK_LOGIN)
            Login(nKey, packet);
        return;
    }
    // A held connection's messages wait for its greeting, as its bytes would have waited in the
    // backlog; more than one login's worth is not what a peer that waits for its greeting sends.
    if (!frame)
        return;
    waiting.m_nEarlyBytes += frame->size();
    if (waiting.m_nEarlyBytes > kFramePrefixBytes + kLoginMaxFrameBytes) {
        const std::string strWho = WaitingWho(nKey);
        m_pPacing->Left(nKey);
        EndWaiting(nKey);
        Log(strWho + " ended before its greeting: more than a login sent before its greeting");
        return;
    }
    waiting.m_early.push_back(packet);
}

void CRelayCore::Login(ConnectionKey nKey, const CPacket& login)
{
    const std::string strWho = WaitingWho(nKey);
    if (m_strPasswordDigest.empty() || login.m_strDigest != m_strPasswordDigest) {
        m_pPacing->WrongPassword(nKey);
        Refuse(nKey, strWho, RefusalReason::WrongPassword, "wrong password");
        return;
    }
    m_pPacing->PasswordProven(nKey);

    PeerInfo peer;
    peer.m_strName = login.m_strName;
    peer.m_nRole = login.m_nRole;
    peer.m_strEndpoint = m_waiting.at(nKey).m_pLink->GetRemoteEndpoint();
    const std::string strNewcomer = Describe(peer, nKey);
    RefusalReason reason = RefusalReason::Count;
    std::string strReason;
    if (FirstByName(m_peers, m_names, peer.m_strName, RoleFilter::Viewers) != m_peers.end()) {
        reason = RefusalReason::ViewerNameTaken;
        strReason = "a viewer already has the name";
    } else if (IsServer(peer) && FirstByName(m_peers, m_names, peer.m_strName, RoleFilter::Any) != m_peers.end()) {
        reason = RefusalReason::NameTaken;
        strReason = "a peer already has the name";
    } else if (m_peers.size() >= MaxPeers()) {
        // Accepting resumes only below the limit, but connections accepted before the table
        // filled may still be waiting for their login: the limit itself is checked here, so the
        // table never holds more.
        reason = RefusalReason::RelayFull;
        strReason = "the relay is full (" + std::to_string(MaxPeers()) + " peers)";
    }
    if (reason != RefusalReason::Count) {
        m_pPacing->Refused(nKey);
        Refuse(nKey, strNewcomer, reason, strReason);
        return;
    }
    // In a cluster the name must be this node's across the cluster first.
    if (m_pCluster) {
        Claim(nKey, std::move(peer), strNewcomer);
        return;
    }
    Admit(nKey, std::move(peer), strNewcomer);
}

void CRelayCore::Admit(ConnectionKey nKey, PeerInfo peer, const std::string& strWho)
{
    peer.m_pLink = std::move(m_waiting.at(nKey).m_pLink);
    m_waiting.erase(nKey);
    // Its address is kept: the peer's departure ends that address's pause early.
    peer.m_strAddress = peer.m_pLink->GetLocalAddress();
    peer.m_pLink->Admit(m_limits.m_nMaxFrameBytes);

    CPeerLink& link = *peer.m_pLink;
    const PeerInfo& entry = m_peers.emplace(nKey, std::move(peer)).first->second;
    Bump(m_counters.m_nAdmitted);
    m_names.Add(nKey, entry.m_strName);
    if (IsServer(entry))
        RoutesChanged(nKey); // its frames go to nobody yet, without the core
    else
        ListedNameAdmitted(nKey, entry.m_strName);
    m_pPacing->Admitted(nKey);
    m_presence.WritePresence(entry.m_strAddress, entry.m_nRole == 0 ? PresenceRole::Server : PresenceRole::Viewer,
                             entry.m_strName);
    Log("admitted " + strWho + " on the relay's address " +
        (entry.m_strAddress.empty() ? "(unknown)" : entry.m_strAddress));

    if (IsServer(entry)) {
        m_console.AddServerName(entry.m_strName);
        m_console.ShowSettings(m_nPort, m_strPassword);
        return;
    }
    SendPacket(link, CPacket(ServerNames()));
}

std::vector<std::string> CRelayCore::ServerNames() const
{
    if (m_pCluster)
        return ClusterServerNames();
    std::vector<std::string> servers;
    for (const auto& [nPeerKey, other] : m_peers) {
        if (IsServer(other))
            servers.push_back(other.m_strName);
    }
    return servers;
}

void CRelayCore::EndWaiting(ConnectionKey nKey)
{
    const auto found = m_waiting.find(nKey);
    if (found == m_waiting.end())
        return;
    std::unique_ptr<CPeerLink> pLink = std::move(found->second.m_pLink);
    m_waiting.erase(found);
    pLink->End();
    Retire(std::move(pLink));
}

// Nothing is sent: the peer only sees its connection end.
void CRelayCore::Refuse(ConnectionKey nKey, const std::string& strWho, RefusalReason reason,
                        const std::string& strReason)
{
    Bump(m_counters.m_refused[static_cast<int>(reason)]);
    EndWaiting(nKey);
    Log("refused " + strWho + ": " + strReason);
}

// A waiting connection gives up its place to a newcomer from a quieter source.
void CRelayCore::ShedWaiting(ConnectionKey nKey, const std::string& strWhy)
{
    const std::string strWho = WaitingWho(nKey);
    Bump(m_counters.m_refused[static_cast<int>(RefusalReason::TooManyWaiting)]);
    EndWaiting(nKey);
    Log("ended " + strWho + " to make room for a newcomer: " + strWhy);
}

void CRelayCore::LeftBeforeLogin(ConnectionKey nKey, const std::string& strWhy)
{
    if (m_pCluster)
        OnClaimingClosed(nKey); // a claim still out is given back once answered
    const auto found = m_waiting.find(nKey);
    const std::string strWho = WaitingWho(nKey);
    const bool bGreeted = found->second.m_state == WaitState::Greeted;
    Retire(std::move(found->second.m_pLink));
    m_waiting.erase(found);
    m_pPacing->Left(nKey);
    Log(strWho + (bGreeted ? " ended before login: " : " ended before its greeting: ") + strWhy);
}

bool CRelayCore::HasRoom() const
{
    return m_peers.size() < MaxPeers();
}

// What it sent meanwhile is read now, in order; a refusal ends the rest.
void CRelayCore::GreetHeld(ConnectionKey nKey)
{
    WaitingConnection held = std::move(m_waiting.at(nKey));
    m_waiting.erase(nKey);
    Greet(nKey, std::move(held.m_pLink));
    for (const CPacket& packet : held.m_early) {
        if (!m_waiting.contains(nKey))
            break;
        OnWaitingMessage(nKey, packet.m_sourceFrame, packet);
    }
}

void CRelayCore::DeadlinePassed(ConnectionKey nKey)
{
    const auto found = m_waiting.find(nKey);
    if (found == m_waiting.end() || found->second.m_state != WaitState::Greeted)
        return; // a wrong guess, ended already: its deadline only held its source back
    const std::string strWho = WaitingWho(nKey);
    EndWaiting(nKey);
    Bump(m_counters.m_nAdmissionTimeouts);
    Log("ended " + strWho + ": no login within " + std::to_string(m_limits.m_nAdmissionTimeoutMs) + " ms");
}
