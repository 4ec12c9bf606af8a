#include "relay/RelayCore.h"

#include "wire/Codec.h"
#include "wire/Digest.h"
#include "wire/Packet.h"

#include <algorithm>
#include <utility>

CRelayCore::CRelayCore(CListener& listener, CTimers& timers, COperatorConsole& console, CPresenceRecords& presence,
                       CConnectionCounter& connections, RelayLimits limits)
    : m_listener(listener),
      m_timers(timers),
      m_console(console),
      m_presence(presence),
      m_connections(connections),
      m_limits(limits),
      m_pPacing(CAdmissionPacing::Make(m_limits, m_listener, m_timers, *this, m_counters))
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
    // Start listens afresh, and a fresh listening socket accepts.
    m_pPacing->Stop();
    for (auto& [nKey, waiting] : m_waiting)
        waiting.m_pLink->End();
    const size_t nPending = m_waiting.size();
    m_waiting.clear();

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
    // Every timer of the core's is pacing's; any other id is not ours, and is left alone.
    m_pPacing->OnTimer(nId);
    m_pPacing->UpdateAccepting();
}

const std::map<ConnectionKey, PeerInfo>& CRelayCore::Peers() const
{
    return m_peers;
}

size_t CRelayCore::PendingCount() const
{
    return static_cast<size_t>(std::count_if(m_waiting.begin(), m_waiting.end(), [](const auto& waiting) {
        return waiting.second.m_state != WaitState::Held;
    }));
}

size_t CRelayCore::HeldCount() const
{
    return m_pPacing->HeldCount();
}

TimerId CRelayCore::AdmissionTimerOf(ConnectionKey nKey) const
{
    return m_pPacing->AdmissionTimerOf(nKey);
}

CRelayCore::CEventScope::~CEventScope()
{
    if (m_core.m_nEventDepth == 1)
        m_core.PublishRoutes();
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
    // Quotes and backslashes in the name are escaped, so its closing quote is always the relay's.
    std::string strName;
    for (const char c : peer.m_strName) {
        if (c == '"' || c == '\\')
            strName += '\\';
        strName += c;
    }
    std::string strWho =
        std::string(IsServer(peer) ? "server \"" : "viewer \"") + strName + "\" (connection " + std::to_string(nKey);
    if (!peer.m_strEndpoint.empty())
        strWho += " from " + peer.m_strEndpoint;
    return strWho + ")";
}

std::string CRelayCore::WaitingWho(ConnectionKey nKey) const
{
    std::string strWho = "connection " + std::to_string(nKey);
    const auto found = m_waiting.find(nKey);
    if (found == m_waiting.end() || !found->second.m_pLink)
        return strWho;
    if (const std::string strEndpoint = found->second.m_pLink->GetRemoteEndpoint(); !strEndpoint.empty())
        return strWho + " from " + strEndpoint;
    const std::string strSource = found->second.m_pLink->GetSource();
    return strWho + " from " + (strSource.empty() ? std::string("an unknown address") : strSource);
}
