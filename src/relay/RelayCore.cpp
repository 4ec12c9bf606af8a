#include "relay/RelayCore.h"

#include "wire/Codec.h"
#include "wire/Digest.h"
#include "wire/Packet.h"

#include <utility>

CRelayCore::CRelayCore(CListener& listener, CTimers& timers, COperatorConsole& console, CPresenceRecords& presence,
                       RelayLimits limits)
    : m_listener(listener),
      m_timers(timers),
      m_console(console),
      m_presence(presence),
      m_limits(limits)
{
}

// The links close as they are destroyed; the host stops the relay first when it wants the
// presence records and the console cleaned up.
CRelayCore::~CRelayCore() = default;

void CRelayCore::SetCredentials(uint32_t nPort, const std::string& strPassword)
{
    m_nPort = nPort;
    m_strPassword = strPassword;
    m_strPasswordDigest = CPacket(DigestOfText{}, strPassword).m_strDigest;
}

void CRelayCore::Stop()
{
    for (const auto& [nId, nKey] : m_deadlines)
        m_timers.KillTimer(nId);
    m_deadlines.clear();
    for (const auto& [nId, strSource] : m_pauses)
        m_timers.KillTimer(nId);
    m_pauses.clear();
    for (auto& [nKey, held] : m_held)
        held.m_pLink->End();
    const size_t nHeld = m_held.size();
    m_held.clear();
    m_sources.clear();
    m_sourceOf.clear();
    // Start listens afresh, and a fresh listening socket accepts.
    m_bAccepting = true;
    m_bAcceptRetry = false;
    m_freeTimers.clear();
    m_nNextTimer = kFirstAdmissionTimer;
    for (auto& [nKey, pLink] : m_pending)
        pLink->End();
    const size_t nPending = m_pending.size() + nHeld;
    m_pending.clear();

    if (m_pCluster)
        ClusterStop();
    // Several peers can share one presence section; deleting it again is harmless.
    for (auto& [nKey, peer] : m_peers) {
        peer.m_pLink->End();
        m_presence.DeletePresence(peer.m_strAddress);
    }
    const size_t nPeers = m_peers.size();
    m_peers.clear();
    m_names.Clear();
    m_console.ClearServerNames();
    m_timers.KillTimer(kAcceptTimer);

    Log("stopped: ended " + std::to_string(nPeers) + " peer connection(s) and " + std::to_string(nPending) +
        " connection(s) waiting for login");
}

void CRelayCore::SetActivityLog(ActivityLog log)
{
    m_log = std::move(log);
}

void CRelayCore::OnTimer(TimerId nId)
{
    CEventScope scope(*this);
    if (nId == kAcceptTimer)
        OnAcceptTimer();
    else if (m_deadlines.contains(nId))
        OnAdmissionDeadline(nId);
    else if (m_pauses.contains(nId))
        OnSourcePauseOver(nId);
    // Any other id is not ours: nothing happens, and that timer is left alone.
    if (PacesPerSource())
        UpdateAccepting();
}

const std::map<ConnectionKey, PeerInfo>& CRelayCore::Peers() const
{
    return m_peers;
}

size_t CRelayCore::PendingCount() const
{
    return m_pending.size();
}

TimerId CRelayCore::AdmissionTimerOf(ConnectionKey nKey) const
{
    for (const auto& [nId, nDeadlineKey] : m_deadlines) {
        if (nDeadlineKey == nKey)
            return nId;
    }
    return 0;
}

CRelayCore::CEventScope::~CEventScope()
{
    if (--m_core.m_nEventDepth == 0)
        m_core.m_retired.clear();
}

void CRelayCore::Retire(std::unique_ptr<CPeerLink> pLink)
{
    if (!pLink)
        return;
    if (m_nEventDepth == 0)
        return; // no event is running, so no link is on the stack: released here
    m_retired.push_back(std::move(pLink));
}

size_t CRelayCore::MaxPeers() const
{
    return static_cast<size_t>(m_limits.m_nMaxPeers < 0 ? 0 : m_limits.m_nMaxPeers);
}

void CRelayCore::Log(const std::string& strLine) const
{
    if (m_log)
        m_log(strLine);
}

std::string CRelayCore::Describe(const PeerInfo& peer, ConnectionKey nKey)
{
    std::string strWho = std::string(IsServer(peer) ? "server \"" : "viewer \"") + peer.m_strName + "\" (connection " +
                         std::to_string(nKey);
    if (!peer.m_strEndpoint.empty())
        strWho += " from " + peer.m_strEndpoint;
    return strWho + ")";
}

std::string CRelayCore::PendingWho(ConnectionKey nKey) const
{
    std::string strWho = "connection " + std::to_string(nKey);
    if (const auto found = m_pending.find(nKey); found != m_pending.end() && found->second) {
        if (const std::string strEndpoint = found->second->GetRemoteEndpoint(); !strEndpoint.empty())
            strWho += " from " + strEndpoint;
    }
    return strWho;
}
