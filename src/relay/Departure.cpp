// Departures: a peer leaves the table, the server list and the profile before its partners hear
// of it; a server's viewers are disconnected, a viewer's servers are told when it was their last.

#include "relay/RelayCore.h"

#include "wire/Packet.h"

#include <utility>

void CRelayCore::OnClosed(ConnectionKey nKey, const CloseReason* pReason)
{
    CEventScope scope(*this);
    const std::string strWhy = pReason ? pReason->Text() : "closed by the peer";
    if (m_waiting.contains(nKey))
        LeftBeforeLogin(nKey, strWhy);
    else
        Depart(nKey, false, strWhy);
    m_pPacing->UpdateAccepting();
}

void CRelayCore::Depart(ConnectionKey nKey, bool bEndLink, const std::string& strWhy)
{
    auto found = m_peers.find(nKey);
    if (found == m_peers.end()) {
        m_pPacing->Left(nKey);
        return;
    }
    // Out of the table before anything else happens: the steps below can end other connections,
    // each with a departure of its own.
    PeerInfo peer = std::move(m_peers.extract(found).mapped());
    m_names.Remove(nKey, peer.m_strName);
    ForgetEventsRoutes(nKey, peer);
    Bump(m_counters.m_nDepartures);
    if (bEndLink)
        peer.m_pLink->End();
    Retire(std::move(peer.m_pLink));
    m_presence.DeletePresence(peer.m_strAddress);
    Log((bEndLink ? "ended " : "departed: ") + Describe(peer, nKey) + ": " + strWhy);

    if (IsServer(peer)) {
        if (m_console.RemoveServerName(peer.m_strName))
            m_console.ShowSettings(m_nPort, m_strPassword);
        for (const std::string& strViewer : peer.m_viewers) {
            // A viewer on another node is ended by its own node (below).
            if (!m_pCluster || !IsRemoteViewerOf(nKey, strViewer))
                EndAttachedViewer(strViewer, peer.m_strName);
        }
    }
    // Whatever its role: a name left behind in a list would attach whoever logs in under it next.
    DetachEverywhere(peer.m_strName);
    if (m_pCluster)
        ClusterDepart(nKey, peer);
    m_pPacing->Left(nKey);
}

// The name was attached by a CTL_JOIN, which only a peer of that name can send. A viewer carrying
// it is the one to end: a server that happens to share the name (admitted earlier, so found first
// in key order) was never this server's viewer.
void CRelayCore::EndAttachedViewer(const std::string& strName, const std::string& strServer)
{
    auto attached = FirstByName(m_peers, m_names, strName, RoleFilter::Viewers);
    if (attached == m_peers.end())
        attached = FirstByName(m_peers, m_names, strName, RoleFilter::Any);
    if (attached != m_peers.end())
        Depart(attached->first, true, "its server \"" + strServer + "\" left");
}

// Every list loses the name (a CTL_JOIN may name any peer, so viewers have lists too, though only
// the servers' are read); a server is told when the name was the last one in its list.
void CRelayCore::DetachEverywhere(const std::string& strName)
{
    for (auto& [nKey, peer] : m_peers) {
        if (peer.m_viewers.erase(strName) == 0)
            continue;
        RoutesChanged(nKey);
        if (m_pCluster)
            ForgetRemoteViewer(nKey, strName);
        if (IsServer(peer) && peer.m_viewers.empty())
            SendPacket(*peer.m_pLink, CPacket(ViewerLeftNamed{}, strName));
    }
}
