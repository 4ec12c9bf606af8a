// Direct routes: what each peer's link may pass on without the core. A route says what the core
// itself would do with a frame of the bulk kinds at this moment; whatever may change that marks
// the peers concerned, and their links are given the new route once the event that changed it is
// over (before anything else of the core runs). Until then a link may still use the old one: the
// frames it passes on so are those that arrived before the change, and one whose sender or
// recipient has ended in the meantime is dropped by the link, as the core would drop it.

#include "relay/RelayCore.h"

#include <utility>

void CRelayCore::DropEventsSender(ConnectionKey nServer, ConnectionKey nSender)
{
    if (auto senders = m_eventsSenders.find(nServer); senders != m_eventsSenders.end()) {
        senders->second.erase(nSender);
        if (senders->second.empty())
            m_eventsSenders.erase(senders);
    }
}

void CRelayCore::NoteEventsServer(ConnectionKey nSender, PeerInfo& sender, ConnectionKey nServer,
                                  const std::string& strName)
{
    if (sender.m_nEventsServer == nServer && sender.m_strEventsServer == strName)
        return;
    DropEventsSender(sender.m_nEventsServer, nSender);
    sender.m_nEventsServer = nServer;
    sender.m_strEventsServer = strName;
    m_eventsSenders[nServer].insert(nSender);
    RoutesChanged(nSender);
}

// The peer has left the table: it is no longer anyone's recipient of events, nor a sender.
void CRelayCore::ForgetEventsRoutes(ConnectionKey nKey, const PeerInfo& peer)
{
    DropEventsSender(peer.m_nEventsServer, nKey);
    if (auto senders = m_eventsSenders.find(nKey); senders != m_eventsSenders.end()) {
        for (ConnectionKey nSender : senders->second)
            RoutesChanged(nSender);
        m_eventsSenders.erase(senders);
    }
    m_routesChanged.erase(nKey);
}

// A viewer admitted under a name a server already has: lists hold names, so a server that lists
// that name now sends to the newcomer too. Names of viewers are unique among viewers, so only then
// can a list's meaning change.
void CRelayCore::ListedNameAdmitted(ConnectionKey nKey, const std::string& strName)
{
    if (m_names.KeysOf(strName).size() < 2)
        return;
    for (const auto& [nServer, server] : m_peers) {
        if (nServer != nKey && server.m_viewers.contains(strName))
            RoutesChanged(nServer);
    }
}

DirectRoute CRelayCore::RouteOf(ConnectionKey nKey, PeerInfo& peer)
{
    DirectRoute route;
    // As ForwardToViewers decides: the first server of the name is the one whose viewers hear it.
    // A server with viewers on other nodes has every frame go through the core.
    if (IsServer(peer)) {
        const auto first = FirstByName(m_peers, m_names, peer.m_strName, RoleFilter::Servers);
        if (first != m_peers.end() && first->first == nKey && !(m_pCluster && HasRemoteViewers(nKey))) {
            route.m_strServer = peer.m_strName;
            for (const std::string& strViewer : peer.m_viewers) {
                for (ConnectionKey nViewer : m_names.KeysOf(strViewer)) {
                    PeerInfo& viewer = m_peers.at(nViewer);
                    if (!IsServer(viewer))
                        route.m_viewers.push_back(viewer.m_pLink.get());
                }
            }
        }
    }
    // As RouteEvents decides: the first server of the name.
    if (peer.m_nEventsServer != 0) {
        const auto server = FirstByName(m_peers, m_names, peer.m_strEventsServer, RoleFilter::Servers);
        if (server != m_peers.end() && server->first == peer.m_nEventsServer) {
            route.m_strEventsServer = peer.m_strEventsServer;
            route.m_pEventsServer = server->second.m_pLink.get();
        } else {
            DropEventsSender(peer.m_nEventsServer, nKey);
            peer.m_nEventsServer = 0;
            peer.m_strEventsServer.clear();
        }
    }
    return route;
}

void CRelayCore::PublishRoutes()
{
    while (!m_routesChanged.empty()) {
        const ConnectionKey nKey = *m_routesChanged.begin();
        m_routesChanged.erase(m_routesChanged.begin());
        auto found = m_peers.find(nKey);
        if (found == m_peers.end())
            continue;
        PeerInfo& peer = found->second;
        DirectRoute route = RouteOf(nKey, peer);
        if (route == peer.m_route)
            continue;
        peer.m_route = std::move(route);
        peer.m_pLink->SetDirectRoute(peer.m_route);
    }
}
