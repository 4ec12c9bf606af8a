// Admission: accepting a connection, greeting it, and turning its login into a table entry.

#include "relay/ConnectionCounter.h"
#include "relay/PresenceValue.h"
#include "relay/RelayCore.h"

#include "wire/Packet.h"
#include "wire/Transfer.h"

#include <vector>

void CRelayCore::OnAcceptReady()
{
    // One connection at a time: accepting stays paused until the accept timer finds room.
    m_listener.PauseAccepting();
    m_timers.SetTimer(kAcceptTimer, m_limits.m_nAcceptPauseMs);

    const ConnectionKey nKey = ++m_nLastKey;
    std::unique_ptr<CPeerLink> pLink = m_listener.Accept(nKey);
    if (!pLink)
        return; // nothing to greet; accepting resumes with the accept timer

    const uint64_t nConnection = static_cast<uint64_t>(g_nNextConnection++);
    Send(*pLink, CPacket(static_cast<uint32_t>(nConnection), static_cast<uint32_t>(nConnection >> 32)));
    m_pending[nKey] = std::move(pLink);
    StartDeadline(nKey);
    Log("accepted connection " + std::to_string(nKey) + ", greeted with number " + std::to_string(nConnection));
}

void CRelayCore::Login(ConnectionKey nKey, const CPacket& login)
{
    const std::string strWho = "connection " + std::to_string(nKey);
    if (m_strPasswordDigest.empty() || login.m_strDigest != m_strPasswordDigest) {
        // The deadline keeps running: accepting resumes early only when it passes.
        Refuse(nKey, strWho, "wrong password");
        return;
    }
    StopDeadline(nKey);

    PeerInfo peer;
    peer.m_strName = login.m_strName;
    peer.m_nRole = login.m_nRole;
    const std::string strNewcomer = Describe(peer, nKey);
    if (FirstByName(m_peers, peer.m_strName, RoleFilter::Viewers) != m_peers.end()) {
        Refuse(nKey, strNewcomer, "a viewer already has the name");
        return;
    }
    if (IsServer(peer) && FirstByName(m_peers, peer.m_strName, RoleFilter::Any) != m_peers.end()) {
        Refuse(nKey, strNewcomer, "a peer already has the name");
        return;
    }
    // Accepting resumes only below the limit, but connections accepted before the table filled
    // may still be waiting for their login: the limit itself is checked here, so the table never
    // holds more.
    if (m_peers.size() >= MaxPeers()) {
        Refuse(nKey, strNewcomer, ("the relay is full (" + std::to_string(MaxPeers()) + " peers)").c_str());
        return;
    }

    auto pending = m_pending.find(nKey);
    peer.m_pLink = std::move(pending->second);
    m_pending.erase(pending);
    peer.m_strAddress = peer.m_pLink->GetLocalAddress();
    peer.m_pLink->SetMaxFrameBytes(m_limits.m_nMaxFrameBytes);

    CPeerLink& link = *peer.m_pLink;
    const PeerInfo& entry = m_peers.emplace(nKey, std::move(peer)).first->second;
    m_presence.WritePresence(entry.m_strAddress, PresenceKey(entry), PresenceValue(entry.m_strName));
    Log("admitted " + strNewcomer + " on " + (entry.m_strAddress.empty() ? "an unknown address" : entry.m_strAddress));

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
    Send(link, CPacket(servers));
}

// Nothing is sent: the peer only sees its connection end.
void CRelayCore::Refuse(ConnectionKey nKey, const std::string& strWho, const char* pszReason)
{
    auto pending = m_pending.find(nKey);
    pending->second->End();
    m_pending.erase(pending);
    Log("refused " + strWho + ": " + pszReason);
}

void CRelayCore::StartDeadline(ConnectionKey nKey)
{
    TimerId nId = m_nNextTimer;
    if (m_freeTimers.empty())
        ++m_nNextTimer;
    else
        nId = m_freeTimers.extract(m_freeTimers.begin()).value();
    m_deadlines[nId] = nKey;
    m_timers.SetTimer(nId, m_limits.m_nAdmissionTimeoutMs);
}

void CRelayCore::StopDeadline(ConnectionKey nKey)
{
    if (const TimerId nId = AdmissionTimerOf(nKey)) {
        m_timers.KillTimer(nId);
        m_deadlines.erase(nId);
        m_freeTimers.insert(nId);
    }
}

void CRelayCore::OnAdmissionDeadline(TimerId nId)
{
    const ConnectionKey nKey = m_deadlines.at(nId);
    StopDeadline(nKey);
    if (auto pending = m_pending.find(nKey); pending != m_pending.end()) {
        pending->second->End();
        m_pending.erase(pending);
        Log("ended connection " + std::to_string(nKey) + ": no login within " +
            std::to_string(m_limits.m_nAdmissionTimeoutMs) + " ms");
    }
    m_timers.SetTimer(kAcceptTimer, 0);
}

void CRelayCore::OnAcceptTimer()
{
    if (m_peers.size() < MaxPeers())
        m_listener.ResumeAccepting();
    m_timers.KillTimer(kAcceptTimer);
}
