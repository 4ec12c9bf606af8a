// The relay as one node of a cluster: logins claim their names in the cluster's directory before
// they are admitted, the other nodes' claims are kept as the directory reports them, and a
// departure, a dead node or a dropped node link ends or detaches peers across nodes as a
// departure does on one relay.

#include "relay/ClusterMessages.h"
#include "relay/RelayCore.h"

#include "wire/Transfer.h"

#include <algorithm>
#include <utility>

namespace {

const char* ResultName(ClaimResult result)
{
    switch (result) {
    case ClaimResult::Granted:
        return "granted";
    case ClaimResult::Taken:
        return "taken";
    case ClaimResult::Unavailable:
        return "unavailable";
    }
    return "unknown";
}

} // namespace

void CRelayCore::JoinCluster(CClusterDirectory& directory, CNodeLinks& links)
{
    m_pCluster = std::make_unique<ClusterState>();
    m_pCluster->m_pDirectory = &directory;
    m_pCluster->m_pLinks = &links;
    m_pCluster->m_strNode = directory.NodeName();
    m_pCluster->m_bCanAdmit = directory.CanAdmit();
}

PeerInfo* CRelayCore::LocalByOrder(uint64_t nOrder, ConnectionKey* pKey)
{
    const auto found = m_pCluster->m_localByOrder.find(nOrder);
    if (found == m_pCluster->m_localByOrder.end())
        return nullptr;
    const auto peer = m_peers.find(found->second);
    if (peer == m_peers.end())
        return nullptr;
    if (pKey)
        *pKey = peer->first;
    return &peer->second;
}

// The login has proved the password and its name is free on this node. It stays a waiting
// connection (its link reads nothing more until it is admitted or ended) while the cluster's
// answer is out; the directory answers within the deadline it is given.
void CRelayCore::Claim(ConnectionKey nKey, PeerInfo peer, const std::string& strNewcomer)
{
    ClusterState& cluster = *m_pCluster;
    const uint64_t nTicket = cluster.m_nNextTicket++;
    ClusterState::Claiming& claiming = cluster.m_claiming[nKey];
    claiming.m_nTicket = nTicket;
    claiming.m_strWho = strNewcomer;
    const std::string strName = peer.m_strName;
    const int32_t nRole = peer.m_nRole;
    claiming.m_peer = std::move(peer);
    cluster.m_tickets[nTicket] = {nKey, strName, nRole};
    const int nDeadline = std::max(0, std::min(m_limits.m_nClaimTimeoutMs, m_limits.m_nAdmissionTimeoutMs));
    // Last: a directory may answer at once, from inside the call.
    cluster.m_pDirectory->Claim(nTicket, strName, nRole, nDeadline);
}

// The ticket stays behind without its login: a Granted answer that comes later gives the name
// back at once.
bool CRelayCore::OnClaimingClosed(ConnectionKey nKey)
{
    const auto found = m_pCluster->m_claiming.find(nKey);
    if (found == m_pCluster->m_claiming.end())
        return false;
    m_pCluster->m_tickets[found->second.m_nTicket].m_nKey = 0;
    m_pCluster->m_claiming.erase(found);
    return true;
}

void CRelayCore::OnClaimAnswered(uint64_t nTicket, ClaimResult result, uint64_t nOrder)
{
    CEventScope scope(*this);
    if (!m_pCluster)
        return;
    ClusterState& cluster = *m_pCluster;
    const auto ticket = cluster.m_tickets.find(nTicket);
    if (ticket == cluster.m_tickets.end())
        return; // not a claim of ours, or answered already
    const ClusterState::Ticket answered = std::move(ticket->second);
    cluster.m_tickets.erase(ticket);
    const auto found = answered.m_nKey == 0 ? cluster.m_claiming.end() : cluster.m_claiming.find(answered.m_nKey);
    if (found == cluster.m_claiming.end()) {
        // Its login went meanwhile: the name goes back at once.
        if (result == ClaimResult::Granted) {
            Log("gave back the name \"" + answered.m_strName + "\", claimed for a login that has gone");
            cluster.m_pDirectory->Release(answered.m_strName, answered.m_nRole, nOrder);
        }
        return;
    }
    const ConnectionKey nKey = answered.m_nKey;
    ClusterState::Claiming claiming = std::move(found->second);
    cluster.m_claiming.erase(found);
    RefusalReason reason = RefusalReason::Count;
    std::string strReason;
    const bool bServer = IsServer(claiming.m_peer);
    if (result == ClaimResult::Taken) {
        reason = bServer ? RefusalReason::NameTaken : RefusalReason::ViewerNameTaken;
        strReason =
            bServer ? "a peer already has the name, on another node" : "a viewer already has the name, on another node";
    } else if (result != ClaimResult::Granted) {
        reason = RefusalReason::ClaimUnavailable;
        strReason = std::string("the cluster could not confirm its name (") + ResultName(result) + ")";
    } else if (m_peers.size() >= MaxPeers()) {
        // The table may have filled while the claim was out.
        cluster.m_pDirectory->Release(claiming.m_peer.m_strName, claiming.m_peer.m_nRole, nOrder);
        reason = RefusalReason::RelayFull;
        strReason = "the relay is full (" + std::to_string(MaxPeers()) + " peers)";
    }
    if (reason != RefusalReason::Count) {
        m_pPacing->Refused(nKey);
        Refuse(nKey, claiming.m_strWho, reason, strReason);
    } else {
        claiming.m_peer.m_nClaimOrder = nOrder;
        cluster.m_localByOrder[nOrder] = nKey;
        Admit(nKey, std::move(claiming.m_peer), claiming.m_strWho);
    }
    m_pPacing->UpdateAccepting();
}

std::vector<std::string> CRelayCore::ClusterServerNames() const
{
    // One order for the whole cluster: the claims'.
    std::vector<std::pair<uint64_t, std::string>> servers(m_pCluster->m_remoteServers.begin(),
                                                          m_pCluster->m_remoteServers.end());
    for (const auto& [nKey, peer] : m_peers) {
        if (IsServer(peer))
            servers.emplace_back(peer.m_nClaimOrder, peer.m_strName);
    }
    std::stable_sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> names;
    names.reserve(servers.size());
    for (auto& [nOrder, strName] : servers)
        names.push_back(std::move(strName));
    return names;
}

const ClusterClaim* CRelayCore::RemoteClaim(const std::string& strName, RoleFilter filter) const
{
    const auto found = m_pCluster->m_remote.find(strName);
    if (found == m_pCluster->m_remote.end())
        return nullptr;
    const auto& [server, viewer] = found->second;
    switch (filter) {
    case RoleFilter::Servers:
        return server ? &*server : nullptr;
    case RoleFilter::Viewers:
        return viewer ? &*viewer : nullptr;
    case RoleFilter::Any:
        if (server && viewer)
            return server->m_nOrder < viewer->m_nOrder ? &*server : &*viewer;
        return server ? &*server : (viewer ? &*viewer : nullptr);
    }
    return nullptr;
}

void CRelayCore::OnRemoteClaim(const ClusterClaim& claim)
{
    CEventScope scope(*this);
    if (!m_pCluster || claim.m_strNode == m_pCluster->m_strNode)
        return;
    ClusterState::RemoteName& remote = m_pCluster->m_remote[claim.m_strName];
    std::optional<ClusterClaim>& slot = claim.m_nRole == 0 ? remote.m_server : remote.m_viewer;
    if (slot && slot->m_nRole == 0)
        m_pCluster->m_remoteServers.erase(slot->m_nOrder);
    slot = claim;
    if (claim.m_nRole == 0)
        m_pCluster->m_remoteServers[claim.m_nOrder] = claim.m_strName;
}

// Only the directory's copy changes: what the claim's peer sent before it went still arrives over
// its node's link, followed by that node's word of its departure.
void CRelayCore::OnRemoteRelease(const ClusterClaim& claim)
{
    CEventScope scope(*this);
    if (!m_pCluster)
        return;
    const auto found = m_pCluster->m_remote.find(claim.m_strName);
    if (found == m_pCluster->m_remote.end())
        return;
    std::optional<ClusterClaim>& slot = claim.m_nRole == 0 ? found->second.m_server : found->second.m_viewer;
    if (!slot || slot->m_nOrder != claim.m_nOrder)
        return;
    if (claim.m_nRole == 0)
        m_pCluster->m_remoteServers.erase(claim.m_nOrder);
    slot.reset();
    if (!found->second.m_server && !found->second.m_viewer)
        m_pCluster->m_remote.erase(found);
}

void CRelayCore::OnClaimLost(const ClusterClaim& claim)
{
    CEventScope scope(*this);
    if (!m_pCluster)
        return;
    ConnectionKey nKey = 0;
    if (!LocalByOrder(claim.m_nOrder, &nKey))
        return;
    // Its claim is no longer this node's: nothing to give back, but the other nodes still know its
    // peer by that claim and hear of its departure as usual.
    m_pCluster->m_lostClaims.insert(claim.m_nOrder);
    Depart(nKey, true, "another node holds its name now (this node was cut off from the cluster)");
    m_pPacing->UpdateAccepting();
}

void CRelayCore::OnNodeUp(const std::string& strNode, const std::string& strLinkAddress)
{
    CEventScope scope(*this);
    if (!m_pCluster || strNode == m_pCluster->m_strNode)
        return;
    Log("cluster: node \"" + strNode + "\" is up, its links at " + strLinkAddress);
    m_pCluster->m_nodeAddress[strNode] = strLinkAddress;
    m_pCluster->m_pLinks->SetNodeAddress(strNode, strLinkAddress);
}

void CRelayCore::OnNodeDown(const std::string& strNode)
{
    CEventScope scope(*this);
    if (!m_pCluster || strNode == m_pCluster->m_strNode)
        return;
    Log("cluster: node \"" + strNode + "\" is down (it stopped renewing its lease)");
    m_pCluster->m_pLinks->ForgetNode(strNode);
    m_pCluster->m_linksUp.erase(strNode);
    m_pCluster->m_nodeAddress.erase(strNode);
    LoseNode(strNode, "node \"" + strNode + "\" is down");
    // Its claims are purged by the directory; whatever copy is left here goes with it.
    for (auto remote = m_pCluster->m_remote.begin(); remote != m_pCluster->m_remote.end();) {
        auto& [server, viewer] = remote->second;
        if (server && server->m_strNode == strNode) {
            m_pCluster->m_remoteServers.erase(server->m_nOrder);
            server.reset();
        }
        if (viewer && viewer->m_strNode == strNode)
            viewer.reset();
        remote = !server && !viewer ? m_pCluster->m_remote.erase(remote) : std::next(remote);
    }
    m_pPacing->UpdateAccepting();
}

void CRelayCore::OnAdmittingChanged(bool bCanAdmit)
{
    CEventScope scope(*this);
    if (!m_pCluster || m_pCluster->m_bCanAdmit == bCanAdmit)
        return;
    m_pCluster->m_bCanAdmit = bCanAdmit;
    Log(bCanAdmit ? "cluster: admitting logins again"
                  : "cluster: not admitting logins (the directory is out of reach)");
}

void CRelayCore::OnNodeLinkUp(const std::string& strNode)
{
    CEventScope scope(*this);
    if (!m_pCluster)
        return;
    m_pCluster->m_linksUp.insert(strNode);
    Log("cluster: link to node \"" + strNode + "\" is up");
}

// The link does not say which of the messages sent before the drop arrived. Rather than resend
// (which needs both ends to agree on what the other has, and duplicates what arrived twice), every
// local peer whose frames may have been lost on it is treated as if its partner across the link
// had departed: the other end does the same for its own peers, and nothing goes missing unnoticed.
void CRelayCore::OnNodeLinkDown(const std::string& strNode, const char* pszReason)
{
    CEventScope scope(*this);
    if (!m_pCluster)
        return;
    const bool bWasUp = m_pCluster->m_linksUp.erase(strNode) != 0;
    Bump(m_counters.m_nLinkLosses);
    Log("cluster: link to node \"" + strNode + "\" is down" + (pszReason ? std::string(": ") + pszReason : "") +
        (bWasUp ? "" : " (it was not up)"));
    LoseNode(strNode, "the link to node \"" + strNode + "\" went down");
    m_pPacing->UpdateAccepting();
}

// Holding a server's reading is how a busy link slows what feeds it without waiting itself: the
// server's frames stay in its socket, then with the server, until the link has worked off its
// backlog. Each link is busy or not as a whole, so a slow viewer across it holds nobody up: it is
// ended by its own node's queue limit as on one relay.
void CRelayCore::OnNodeLinkBusy(const std::string& strNode, bool bBusy)
{
    CEventScope scope(*this);
    if (!m_pCluster)
        return;
    if (bBusy ? !m_pCluster->m_linksUp.contains(strNode) || !m_pCluster->m_busyLinks.insert(strNode).second
              : m_pCluster->m_busyLinks.erase(strNode) == 0)
        return;
    UpdateHolds();
}

// Held while at least one of the nodes its frames go to has a busy link; the last of them to
// clear releases it.
void CRelayCore::UpdateHold(ConnectionKey nKey)
{
    ClusterState& cluster = *m_pCluster;
    const auto peer = m_peers.find(nKey);
    std::set<std::string> needed;
    if (peer != m_peers.end() && IsServer(peer->second) && !cluster.m_busyLinks.empty()) {
        if (const auto viewers = cluster.m_remoteViewersOf.find(nKey); viewers != cluster.m_remoteViewersOf.end()) {
            for (const auto& [strName, strNode] : viewers->second) {
                if (cluster.m_busyLinks.contains(strNode))
                    needed.insert(strNode);
            }
        }
    }
    const auto held = cluster.m_heldFor.find(nKey);
    if (needed.empty()) {
        if (held == cluster.m_heldFor.end())
            return;
        cluster.m_heldFor.erase(held);
        if (peer != m_peers.end() && peer->second.m_pLink)
            peer->second.m_pLink->HoldReading(false);
        return;
    }
    const bool bWasHeld = held != cluster.m_heldFor.end();
    cluster.m_heldFor[nKey] = std::move(needed);
    if (!bWasHeld && peer->second.m_pLink)
        peer->second.m_pLink->HoldReading(true);
}

void CRelayCore::UpdateHolds()
{
    std::vector<ConnectionKey> keys;
    for (const auto& [nKey, nodes] : m_pCluster->m_heldFor)
        keys.push_back(nKey);
    if (!m_pCluster->m_busyLinks.empty()) {
        for (const auto& [nKey, viewers] : m_pCluster->m_remoteViewersOf)
            keys.push_back(nKey);
    }
    for (ConnectionKey nKey : keys)
        UpdateHold(nKey);
}

// Everything that crossed to or from strNode is gone: the local peers that joined a server there
// lose it as if it had departed; the local peers that sent a viewer's message there are ended, since
// it may not have arrived; the viewers there leave the local servers' lists, each server told when
// the last one left.
void CRelayCore::LoseNode(const std::string& strNode, const std::string& strWhy)
{
    ClusterState& cluster = *m_pCluster;
    // Whatever it had queued is gone with it: nothing holds for it any more.
    cluster.m_busyLinks.erase(strNode);
    std::vector<std::pair<std::string, std::string>> toEnd; // names, and the server they lose
    for (auto join = cluster.m_remoteJoins.begin(); join != cluster.m_remoteJoins.end();) {
        if (join->second.m_strNode != strNode) {
            ++join;
            continue;
        }
        for (const std::string& strName : join->second.m_joined) {
            if (join->second.m_bServer)
                toEnd.emplace_back(strName, join->second.m_strName);
        }
        for (auto& [nKey, orders] : cluster.m_joinsOf)
            orders.erase(join->first);
        join = cluster.m_remoteJoins.erase(join);
    }
    std::vector<ConnectionKey> senders;
    for (const auto& [nKey, nodes] : cluster.m_sentTo) {
        if (nodes.contains(strNode))
            senders.push_back(nKey);
    }
    std::set<std::string> gone;
    for (auto& [nKey, viewers] : cluster.m_remoteViewersOf) {
        for (const auto& [strName, strViewerNode] : viewers) {
            if (strViewerNode == strNode)
                gone.insert(strName);
        }
    }

    for (const auto& [strName, strServer] : toEnd) {
        auto attached = FirstByName(m_peers, m_names, strName, RoleFilter::Viewers);
        if (attached == m_peers.end())
            attached = FirstByName(m_peers, m_names, strName, RoleFilter::Any);
        if (attached != m_peers.end())
            Depart(attached->first, true, "its server \"" + strServer + "\" is lost: " + strWhy);
    }
    for (ConnectionKey nKey : senders) {
        if (m_peers.contains(nKey))
            Depart(nKey, true, "what it sent across may be lost: " + strWhy);
    }
    for (const std::string& strName : gone) {
        for (auto& [nKey, viewers] : cluster.m_remoteViewersOf) {
            const auto found = viewers.find(strName);
            if (found == viewers.end() || found->second != strNode)
                continue;
            viewers.erase(found);
            PeerInfo& peer = m_peers.at(nKey);
            RoutesChanged(nKey);
            if (peer.m_viewers.erase(strName) != 0 && IsServer(peer) && peer.m_viewers.empty())
                SendPacket(*peer.m_pLink, CPacket(ViewerLeftNamed{}, strName));
        }
    }
    std::erase_if(cluster.m_remoteViewersOf, [](const auto& entry) { return entry.second.empty(); });
    for (auto& [nKey, nodes] : cluster.m_sentTo)
        nodes.erase(strNode);
    std::erase_if(cluster.m_sentTo, [](const auto& entry) { return entry.second.empty(); });
    UpdateHolds();
}

// The peer has left the table and its local partners have been handled: its claim goes back, and
// the nodes it spoke with hear of it.
void CRelayCore::ClusterDepart(ConnectionKey nKey, const PeerInfo& peer)
{
    ClusterState& cluster = *m_pCluster;
    if (peer.m_nClaimOrder != 0) {
        cluster.m_localByOrder.erase(peer.m_nClaimOrder);
        if (cluster.m_lostClaims.erase(peer.m_nClaimOrder) == 0)
            cluster.m_pDirectory->Release(peer.m_strName, peer.m_nRole, peer.m_nClaimOrder);
    }
    // The nodes whose peers list it: those it joined a peer on.
    std::set<std::string> listedOn;
    if (auto joins = cluster.m_joinsOf.find(nKey); joins != cluster.m_joinsOf.end()) {
        for (uint64_t nOrder : joins->second) {
            auto join = cluster.m_remoteJoins.find(nOrder);
            if (join == cluster.m_remoteJoins.end())
                continue;
            listedOn.insert(join->second.m_strNode);
            join->second.m_joined.erase(peer.m_strName);
            if (join->second.m_joined.empty())
                cluster.m_remoteJoins.erase(join);
        }
        cluster.m_joinsOf.erase(joins);
    }
    cluster.m_sentTo.erase(nKey);
    cluster.m_heldFor.erase(nKey); // its link is gone or ending
    NodeHeader gone;
    gone.m_kind = NodeMessageKind::PeerGone;
    gone.m_nOrder = peer.m_nClaimOrder;
    gone.m_strName = peer.m_strName;
    for (const std::string& strNode : listedOn)
        SendAcross(0, strNode, {EncodeNodeHeader(gone), nullptr});

    // The nodes of its remote viewers end them there, in the order their names were listed here.
    if (auto viewers = cluster.m_remoteViewersOf.find(nKey); viewers != cluster.m_remoteViewersOf.end()) {
        std::set<std::string> nodes;
        for (const auto& [strName, strNode] : viewers->second)
            nodes.insert(strNode);
        cluster.m_remoteViewersOf.erase(viewers);
        if (IsServer(peer)) {
            NodeHeader serverGone;
            serverGone.m_kind = NodeMessageKind::ServerGone;
            serverGone.m_nOrder = peer.m_nClaimOrder;
            serverGone.m_strName = peer.m_strName;
            for (const std::string& strNode : nodes)
                SendAcross(0, strNode, {EncodeNodeHeader(serverGone), nullptr});
        }
    }
}

// Stop ends every peer without a departure of its own: the cluster still hears of each, and
// every claim goes back.
void CRelayCore::ClusterStop()
{
    m_pCluster->m_bStopping = true;
    for (auto& [nKey, peer] : m_peers)
        ClusterDepart(nKey, peer);
    m_pCluster->m_bStopping = false;
    // Their links are the waiting connections', ended by Stop.
    for (auto& [nKey, claiming] : m_pCluster->m_claiming)
        m_pCluster->m_tickets[claiming.m_nTicket].m_nKey = 0;
    m_pCluster->m_claiming.clear();
    m_pCluster->m_localByOrder.clear();
    m_pCluster->m_remoteViewersOf.clear();
    m_pCluster->m_remoteJoins.clear();
    m_pCluster->m_joinsOf.clear();
    m_pCluster->m_sentTo.clear();
    m_pCluster->m_heldFor.clear();
}
