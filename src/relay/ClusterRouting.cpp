// Routing across nodes: a name held on another node is reached over the link to that node, with
// the rules of one relay. Which peer a name means is decided here, from the directory's copy, and
// the message names its recipient by claim, so the other node delivers to exactly that peer or to
// nobody (a name given up and claimed again is another peer).

#include "relay/ClusterMessages.h"
#include "relay/RelayCore.h"

#include "wire/Codec.h"
#include "wire/ControlPayload.h"
#include "wire/Packet.h"
#include "wire/Transfer.h"

namespace {

NodeRoleFilter ToNodeFilter(RoleFilter filter)
{
    switch (filter) {
    case RoleFilter::Servers:
        return NodeRoleFilter::Servers;
    case RoleFilter::Viewers:
        return NodeRoleFilter::Viewers;
    case RoleFilter::Any:
        break;
    }
    return NodeRoleFilter::Any;
}

RoleFilter FromNodeFilter(NodeRoleFilter filter)
{
    switch (filter) {
    case NodeRoleFilter::Servers:
        return RoleFilter::Servers;
    case NodeRoleFilter::Viewers:
        return RoleFilter::Viewers;
    case NodeRoleFilter::Any:
        break;
    }
    return RoleFilter::Any;
}

} // namespace

bool CRelayCore::HasRemoteViewers(ConnectionKey nServer) const
{
    const auto found = m_pCluster->m_remoteViewersOf.find(nServer);
    return found != m_pCluster->m_remoteViewersOf.end() && !found->second.empty();
}

bool CRelayCore::IsRemoteViewerOf(ConnectionKey nServer, const std::string& strName) const
{
    const auto found = m_pCluster->m_remoteViewersOf.find(nServer);
    return found != m_pCluster->m_remoteViewersOf.end() && found->second.contains(strName);
}

void CRelayCore::ForgetRemoteViewer(ConnectionKey nKey, const std::string& strName)
{
    const auto found = m_pCluster->m_remoteViewersOf.find(nKey);
    if (found == m_pCluster->m_remoteViewersOf.end())
        return;
    found->second.erase(strName);
    if (found->second.empty())
        m_pCluster->m_remoteViewersOf.erase(found);
    UpdateHold(nKey);
}

// A link that is not up reaches nobody, as a name nobody holds would. A link that is up but
// refuses a message (its queue is over its bound) has lost it: the link is dropped and made
// again, so both ends end the peers whose frames it may have lost, instead of going on with a gap.
bool CRelayCore::SendAcross(ConnectionKey nSender, const std::string& strNode, const NodeMessage& message)
{
    ClusterState& cluster = *m_pCluster;
    if (!cluster.m_linksUp.contains(strNode))
        return false;
    if (cluster.m_pLinks->Send(strNode, message)) {
        if (nSender != 0)
            cluster.m_sentTo[nSender].insert(strNode);
        return true;
    }
    if (cluster.m_bStopping)
        return false;
    cluster.m_linksUp.erase(strNode);
    Bump(m_counters.m_nLinkLosses);
    Log("cluster: link to node \"" + strNode + "\" fell behind its bound; dropping it");
    cluster.m_pLinks->ForgetNode(strNode);
    if (const auto address = cluster.m_nodeAddress.find(strNode); address != cluster.m_nodeAddress.end())
        cluster.m_pLinks->SetNodeAddress(strNode, address->second);
    LoseNode(strNode, "the link to node \"" + strNode + "\" fell behind");
    return false;
}

bool CRelayCore::RouteEventsAcross(ConnectionKey nSender, const CPacket& packet)
{
    const ClusterClaim* pServer = RemoteClaim(packet.m_strName, RoleFilter::Servers);
    if (!pServer)
        return false;
    NodeHeader header;
    header.m_kind = NodeMessageKind::ToPeer;
    header.m_filter = NodeRoleFilter::Servers;
    header.m_nOrder = pServer->m_nOrder;
    header.m_strName = pServer->m_strName;
    const std::string strNode = pServer->m_strNode;
    if (SharedFrame frame = EncodeFrame(packet))
        SendAcross(nSender, strNode, {EncodeNodeHeader(header), frame});
    return true;
}

void CRelayCore::ForwardAcross(ConnectionKey nServer, const SharedFrame& frame)
{
    std::set<std::string> nodes;
    for (const auto& [strName, strNode] : m_pCluster->m_remoteViewersOf.at(nServer))
        nodes.insert(strNode);
    NodeHeader header;
    header.m_kind = NodeMessageKind::ServerFrame;
    header.m_nOrder = m_peers.at(nServer).m_nClaimOrder;
    const std::vector<uint8_t> bytes = EncodeNodeHeader(header);
    // One copy per node, whatever the number of its viewers.
    for (const std::string& strNode : nodes)
        SendAcross(0, strNode, {bytes, frame});
}

// Decides between the local peer the table found and a peer of the same name on another node;
// true when the message is the other node's to deliver (or was for it and could not go).
bool CRelayCore::RouteControlAcross(ConnectionKey nSender, const CPacket& packet, uint16_t wKind,
                                    const std::string& strServer, const std::string& strViewer,
                                    PeerTable::iterator local)
{
    if (wKind != CTL_REQUEST && wKind != CTL_REPLY && wKind != CTL_JOIN)
        return false;
    if (wKind == CTL_JOIN && strViewer != m_peers.at(nSender).m_strName)
        return false; // a peer may attach only itself: dropped as on one relay
    const RoleFilter filter = wKind == CTL_REPLY ? RoleFilter::Viewers : RoleFilter::Any;
    const std::string& strTarget = wKind == CTL_REPLY ? strViewer : strServer;
    const ClusterClaim* pRemote = RemoteClaim(strTarget, filter);
    if (!pRemote)
        return false;
    // Of a local and a remote peer of one name, the earlier claim is the one a search finds first.
    if (local != m_peers.end() && local->second.m_nClaimOrder < pRemote->m_nOrder)
        return false;
    const ClusterClaim remote = *pRemote;

    NodeHeader header;
    header.m_kind = wKind == CTL_JOIN ? NodeMessageKind::Join : NodeMessageKind::ToPeer;
    header.m_filter = ToNodeFilter(filter);
    header.m_nOrder = remote.m_nOrder;
    header.m_strName = remote.m_strName;
    if (wKind == CTL_REQUEST)
        header.m_nSenderOrder = m_peers.at(nSender).m_nClaimOrder;
    if (wKind == CTL_JOIN)
        header.m_strViewer = strViewer;
    SharedFrame frame = EncodeFrame(packet);
    if (!frame)
        return true;
    // A reply is for a peer that asked: if it is lost, the asker's node ends the asker.
    const bool bSent =
        SendAcross(wKind == CTL_REPLY ? 0 : nSender, remote.m_strNode, {EncodeNodeHeader(header), frame});
    if (!bSent) {
        if (wKind == CTL_REQUEST && m_peers.contains(nSender))
            Depart(nSender, true, "control request for \"" + strServer + "\", who cannot be reached");
        return true;
    }
    if (wKind == CTL_JOIN) {
        ClusterState::RemoteJoin& join = m_pCluster->m_remoteJoins[remote.m_nOrder];
        join.m_strNode = remote.m_strNode;
        join.m_strName = remote.m_strName;
        join.m_bServer = remote.m_nRole == 0;
        join.m_joined.insert(strViewer);
        m_pCluster->m_joinsOf[nSender].insert(remote.m_nOrder);
    }
    return true;
}

void CRelayCore::OnNodeMessage(const std::string& strNode, const NodeMessage& message)
{
    CEventScope scope(*this);
    if (!m_pCluster)
        return;
    const std::optional<NodeHeader> header = DecodeNodeHeader(message.m_header);
    if (!header) {
        Bump(m_counters.m_nNodeMessagesBad);
        Log("cluster: dropped a message from node \"" + strNode + "\" whose header could not be read (" +
            std::to_string(message.m_header.size()) + " bytes)");
        return;
    }
    OnNodeHeader(strNode, *header, message.m_frame);
    m_pPacing->UpdateAccepting();
}

void CRelayCore::OnNodeHeader(const std::string& strNode, const NodeHeader& header, const SharedFrame& frame)
{
    ClusterState& cluster = *m_pCluster;
    switch (header.m_kind) {
    case NodeMessageKind::ToPeer: {
        PeerInfo* pPeer = LocalByOrder(header.m_nOrder);
        if (pPeer && frame && pPeer->m_strName == header.m_strName &&
            PassesRole(*pPeer, FromNodeFilter(header.m_filter))) {
            pPeer->m_pLink->SendFrame(frame);
        } else if (header.m_nSenderOrder != 0) {
            NodeHeader nobody;
            nobody.m_kind = NodeMessageKind::Nobody;
            nobody.m_nOrder = header.m_nSenderOrder;
            nobody.m_strName = header.m_strName;
            SendAcross(0, strNode, {EncodeNodeHeader(nobody), nullptr});
        }
        break;
    }
    case NodeMessageKind::Join: {
        ConnectionKey nKey = 0;
        PeerInfo* pPeer = LocalByOrder(header.m_nOrder, &nKey);
        if (!pPeer || !frame || pPeer->m_strName != header.m_strName)
            break;
        pPeer->m_viewers.insert(header.m_strViewer);
        cluster.m_remoteViewersOf[nKey][header.m_strViewer] = strNode;
        RoutesChanged(nKey);
        pPeer->m_pLink->SendFrame(frame);
        UpdateHold(nKey);
        break;
    }
    case NodeMessageKind::ServerFrame: {
        const auto join = cluster.m_remoteJoins.find(header.m_nOrder);
        if (!frame || join == cluster.m_remoteJoins.end() || join->second.m_strNode != strNode)
            break;
        for (const std::string& strViewer : join->second.m_joined) {
            for (ConnectionKey nKey : m_names.KeysOf(strViewer)) {
                PeerInfo& peer = m_peers.at(nKey);
                if (!IsServer(peer))
                    peer.m_pLink->SendFrame(frame);
            }
        }
        break;
    }
    case NodeMessageKind::PeerGone: {
        for (auto& [nKey, peer] : m_peers) {
            const auto viewers = cluster.m_remoteViewersOf.find(nKey);
            if (viewers == cluster.m_remoteViewersOf.end())
                continue;
            const auto found = viewers->second.find(header.m_strName);
            if (found == viewers->second.end() || found->second != strNode)
                continue;
            viewers->second.erase(found);
            if (viewers->second.empty())
                cluster.m_remoteViewersOf.erase(viewers);
            RoutesChanged(nKey);
            if (peer.m_viewers.erase(header.m_strName) != 0 && IsServer(peer) && peer.m_viewers.empty())
                SendPacket(*peer.m_pLink, CPacket(ViewerLeftNamed{}, header.m_strName));
        }
        UpdateHolds();
        break;
    }
    case NodeMessageKind::ServerGone: {
        const auto join = cluster.m_remoteJoins.find(header.m_nOrder);
        if (join == cluster.m_remoteJoins.end() || join->second.m_strNode != strNode)
            break;
        const std::set<std::string> joined = std::move(join->second.m_joined);
        const std::string strServer = join->second.m_strName;
        cluster.m_remoteJoins.erase(join);
        for (auto& [nKey, orders] : cluster.m_joinsOf)
            orders.erase(header.m_nOrder);
        for (const std::string& strName : joined)
            EndAttachedViewer(strName, strServer);
        break;
    }
    case NodeMessageKind::Nobody: {
        ConnectionKey nKey = 0;
        if (LocalByOrder(header.m_nOrder, &nKey))
            Depart(nKey, true, "control request for \"" + header.m_strName + "\", who is not connected");
        break;
    }
    }
}
