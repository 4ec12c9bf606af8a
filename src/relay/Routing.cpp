// Routing: one message from a connection, passed on by name.

#include "relay/RelayCore.h"
#include "wire/ControlPayload.h"

#include "wire/Packet.h"
#include "wire/Transfer.h"

#include <algorithm>
#include <vector>

// Takes each connection's decoded packets and either hands them to the login path, while the
// connection is not yet in m_peers, or routes them by the names they carry. Events go to the
// server they name, a server's output fans out to its viewers, and control messages go to the one
// peer named as server or viewer. CTL_JOIN adds to the m_viewers sets that ForwardToViewers reads.
// With m_pCluster set, the Across methods extend the same routes beyond the local peers.
void CRelayCore::OnMessage(ConnectionKey nKey, const SharedFrame& frame, const CPacket& packet)
{
    CEventScope scope(*this);
    if (m_peers.contains(nKey)) {
        Route(nKey, packet);
        return; // a departure it causes sets the accept timer, which updates accepting
    }
    OnWaitingMessage(nKey, frame, packet);
    // Handling a waiting connection's message can change how many wait or are admitted, and
    // accepting depends on both, so it is worked out again afterwards.
    m_pPacing->UpdateAccepting();
}

void CRelayCore::Route(ConnectionKey nSender, const CPacket& packet)
{
    switch (packet.m_nKind) {
    case PK_EVENTS:
        RouteEvents(nSender, packet);
        break;
    case PK_SERVER_TEXT:
    case PK_SERVER_DATA:
    case PK_SERVER_BUFFERS:
        ForwardToViewers(nSender, packet);
        break;
    case PK_CONTROL:
        RouteControl(nSender, packet);
        break;
    default:
        // A second login changes nothing; the relay's own kinds and unknown kinds are not for it.
        break;
    }
}

void CRelayCore::RouteEvents(ConnectionKey nSender, const CPacket& packet)
{
    // A server found here wins; the cluster is tried only when m_peers has none of that name.
    if (auto server = FirstByName(m_peers, m_names, packet.m_strName, RoleFilter::Servers); server != m_peers.end()) {
        SendPacket(*server->second.m_pLink, packet);
        // The next ones for the same server may go there without the core.
        NoteEventsServer(nSender, m_peers.at(nSender), server->first, packet.m_strName);
    } else if (m_pCluster)
        RouteEventsAcross(nSender, packet);
}

void CRelayCore::ForwardToViewers(ConnectionKey nSender, const CPacket& packet)
{
    // The name in the packet must lead back to the sender itself, so output from a viewer, or
    // under another server's name, is dropped without an answer.
    const auto server = FirstByName(m_peers, m_names, packet.m_strServer, RoleFilter::Servers);
    if (server == m_peers.end() || server->first != nSender)
        return; // a server speaks only to its own viewers

    // One encoding for every recipient: each link queues the same frame.
    std::vector<CPeerLink*> recipients;
    for (const std::string& strViewer : server->second.m_viewers) {
        // m_viewers holds names, not connections: a name with no keys adds no recipient, and one
        // with several adds each that is not a server. The at() below throws unless every key in
        // m_names is also in m_peers.
        for (ConnectionKey nKey : m_names.KeysOf(strViewer)) {
            PeerInfo& peer = m_peers.at(nKey);
            if (!IsServer(peer))
                recipients.push_back(peer.m_pLink.get());
        }
    }
    const bool bAcross = m_pCluster && HasRemoteViewers(server->first);
    if (recipients.empty() && !bAcross)
        return;
    // A null frame means nothing goes out, locally or across.
    if (SharedFrame frame = EncodeFrame(packet)) {
        for (CPeerLink* pLink : recipients)
            pLink->SendFrame(frame);
        if (bAcross)
            ForwardAcross(server->first, frame);
    }
}

void CRelayCore::RouteControl(ConnectionKey nSender, const CPacket& packet)
{
    // The declared length is capped by the bytes really held: 500 declared with 20 present reads
    // 20.
    const size_t nPayload = std::min<size_t>(packet.m_wDataLen, packet.m_data.size());
    const ControlPayload control = ReadControlPayload({packet.m_data.data(), nPayload});
    if (m_pCluster) {
        // A reply is looked up by viewer name among viewers, every other kind by server name in
        // any role. When RouteControlAcross returns true the message is dealt with and the local
        // switch is skipped.
        const RoleFilter filter = control.m_wKind == CTL_REPLY ? RoleFilter::Viewers : RoleFilter::Any;
        const std::string& strTarget = control.m_wKind == CTL_REPLY ? control.m_strViewer : control.m_strServer;
        if (RouteControlAcross(nSender, packet, control.m_wKind, control.m_strServer, control.m_strViewer,
                               FirstByName(m_peers, m_names, strTarget, filter)))
            return;
    }

    switch (control.m_wKind) {
    case CTL_REQUEST:
        // A request with no target makes the sender depart, whereas a reply or join with no target
        // is silently dropped.
        if (auto target = FirstByName(m_peers, m_names, control.m_strServer, RoleFilter::Any); target != m_peers.end())
            SendPacket(*target->second.m_pLink, packet);
        else
            Depart(nSender, true, "control request for \"" + control.m_strServer + "\", who is not connected");
        break;
    case CTL_REPLY:
        if (auto viewer = FirstByName(m_peers, m_names, control.m_strViewer, RoleFilter::Viewers);
            viewer != m_peers.end())
            SendPacket(*viewer->second.m_pLink, packet);
        break;
    case CTL_JOIN: {
        // A peer may attach only itself.
        if (control.m_strViewer != m_peers.at(nSender).m_strName)
            break;
        if (auto target = FirstByName(m_peers, m_names, control.m_strServer, RoleFilter::Any);
            target != m_peers.end()) {
            // The viewer is entered before the join is passed on, so output sent in answer already
            // finds it.
            target->second.m_viewers.insert(control.m_strViewer);
            RoutesChanged(target->first);
            SendPacket(*target->second.m_pLink, packet);
        }
        break;
    }
    default:
        break;
    }
}
