/*
 * Runs several relay cores in one process as a cluster, with one shared name table and links that
 * are plain calls. Answers to claims and messages between nodes go through a single queue that
 * Pump empties, so a test decides when they arrive, and their order is repeatable. A claim is
 * checked against the table when its event runs; the claiming node is answered there and then, the
 * others hear of a grant through further events. Events name their node and look it up on
 * delivery, so whoever removes a node must also empty the queue.
 */
#include "ClusterHarness.h"

#include <algorithm>

// A claim with role 0 clashes with any holder of the name, another role just with a holder whose
// role is not 0. With PC held under role 0, a second role 0 is refused and role 1 is not.
bool FakeNameTable::Taken(const std::string& strName, int32_t nRole) const
{
    return std::any_of(m_claims.begin(), m_claims.end(), [&](const ClusterClaim& claim) {
        return claim.m_strName == strName && (nRole == 0 || claim.m_nRole != 0);
    });
}

void CFakeDirectory::Claim(uint64_t nTicket, const std::string& strName, int32_t nRole, int nDeadlineMs)
{
    m_claims.push_back({nTicket, strName, nRole, nDeadlineMs});
    // A held claim is recorded and gets no answer from here, so the core is left waiting.
    if (m_bHold)
        return;
    // A copy, since the event runs later, when m_claims may have changed. Posting it also keeps
    // the core from being answered while it is still inside Claim.
    const ClaimCall call = m_claims.back();
    m_cluster.Post([this, call] { m_cluster.AnswerClaim(m_strNode, call); });
}

void CFakeDirectory::Release(const std::string& strName, int32_t nRole, uint64_t nOrder)
{
    m_releases.push_back({strName, nRole, m_strNode, nOrder});
    // The table changes at once, while the other nodes hear of it through the queue.
    m_cluster.ReleaseClaim(m_strNode, strName, nRole, nOrder);
}

bool CFakeNodeLinks::Send(const std::string& strNode, const NodeMessage& message)
{
    // Refused before anything is recorded, so m_sent does not list messages that were turned away.
    if (m_refuseTo.contains(strNode))
        return false;
    const std::optional<NodeHeader> header = DecodeNodeHeader(message.m_header);
    EXPECT_TRUE(header) << "a node message the core wrote cannot be read back";
    if (header)
        m_sent.emplace_back(strNode, *header);
    const std::string strFrom = m_strNode;
    m_cluster.Post([this, strFrom, strNode, message] {
        (void)this;
        m_cluster.Node(strNode).m_pCore->OnNodeMessage(strFrom, message);
    });
    return true;
}

std::vector<std::string> CClusterTest::NodeNames() const
{
    std::vector<std::string> names;
    for (const auto& [strName, pNode] : m_nodes)
        names.push_back(strName);
    return names;
}

void CClusterTest::AnswerClaim(const std::string& strNode, const CFakeDirectory::ClaimCall& call)
{
    // Checked now, not when the claim was made: of two queued claims to one name as a server, the
    // first to run gets it and the second finds it taken.
    if (m_table.Taken(call.m_strName, call.m_nRole)) {
        Node(strNode).m_pCore->OnClaimAnswered(call.m_nTicket, ClaimResult::Taken, 0);
        return;
    }
    // Each grant gets a number of its own, which a release must quote to take effect.
    const ClusterClaim claim{call.m_strName, call.m_nRole, strNode, m_table.m_nNextOrder++};
    m_table.m_claims.push_back(claim);
    Node(strNode).m_pCore->OnClaimAnswered(call.m_nTicket, ClaimResult::Granted, claim.m_nOrder);
    for (const std::string& strOther : NodeNames()) {
        if (strOther != strNode)
            Post([this, strOther, claim] { Node(strOther).m_pCore->OnRemoteClaim(claim); });
    }
}

void CClusterTest::ReleaseClaim(const std::string& strNode, const std::string& strName, int32_t nRole, uint64_t nOrder)
{
    // Name and node are not enough: when a name was released and claimed again, a late release
    // with the old order number must not remove the new claim. Roles are compared as 0 or not 0.
    const auto found = std::find_if(m_table.m_claims.begin(), m_table.m_claims.end(), [&](const ClusterClaim& claim) {
        return claim.m_nOrder == nOrder && claim.m_strNode == strNode && claim.m_strName == strName &&
               (claim.m_nRole == 0) == (nRole == 0);
    });
    if (found == m_table.m_claims.end())
        return;
    // Copied before the erase, which leaves found dangling.
    const ClusterClaim claim = *found;
    m_table.m_claims.erase(found);
    for (const std::string& strOther : NodeNames()) {
        if (strOther != strNode)
            Post([this, strOther, claim] { Node(strOther).m_pCore->OnRemoteRelease(claim); });
    }
}

void CClusterTest::MakeCluster(const std::vector<std::string>& nodes)
{
    m_queue.clear();
    m_nodes.clear();
    m_table = {};
    m_cut.clear();
    for (const std::string& strNode : nodes) {
        // Held by pointer, so the node keeps its address when it moves into the map; the log
        // callback and the clock pointer set below refer to it.
        auto pNode = std::make_unique<ClusterNode>();
        ClusterNode& node = *pNode;
        node.m_strName = strNode;
        node.m_listener.m_pNow = &node.m_timers.m_nNow;
        node.m_pDirectory = std::make_unique<CFakeDirectory>(*this, strNode);
        node.m_pLinks = std::make_unique<CFakeNodeLinks>(*this, strNode);
        node.m_pCore = std::make_unique<CRelayCore>(node.m_listener, node.m_timers, node.m_console, node.m_presence,
                                                    node.m_connections);
        node.m_pCore->SetCredentials(kTestPort, kTestPassword);
        node.m_pCore->SetActivityLog([&node](const std::string& strLine) { node.m_log.push_back(strLine); });
        node.m_pCore->JoinCluster(*node.m_pDirectory, *node.m_pLinks);
        m_nodes[strNode] = std::move(pNode);
    }
    // A second pass, so that every node exists before any core hears of another and may send to
    // it. Three nodes make six calls of each kind, one per direction.
    for (const std::string& strNode : nodes) {
        for (const std::string& strOther : nodes) {
            if (strOther == strNode)
                continue;
            Node(strNode).m_pCore->OnNodeUp(strOther, "127.0.0.1:7" + std::to_string(strOther.size()));
            Node(strNode).m_pCore->OnNodeLinkUp(strOther);
        }
    }
}

void CClusterTest::Pump()
{
    while (!m_queue.empty()) {
        // Taken off the queue before it runs, since an event may post further ones; the loop goes
        // on until those are done too.
        std::function<void()> event = std::move(m_queue.front());
        m_queue.pop_front();
        event();
    }
}

ConnectionKey CClusterTest::Connect(const std::string& strNode)
{
    ClusterNode& node = Node(strNode);
    // Accepting one at a time is the single relay's business, tested there; here it only resumes.
    if (node.m_timers.IsSet(CRelayCore::kAcceptTimer))
        node.m_pCore->OnTimer(CRelayCore::kAcceptTimer);
    node.m_pCore->OnAcceptReady();
    // The greeting is the single relay's, tested there.
    const ConnectionKey nKey = node.m_listener.m_nLastKey;
    node.m_listener.m_links.at(nKey)->m_sent.clear();
    return nKey;
}

void CClusterTest::Feed(const std::string& strNode, ConnectionKey nKey, const CPacket& packet)
{
    const SharedFrame frame = EncodeFrame(packet);
    const auto link = Node(strNode).m_listener.m_links.find(nKey);
    CPacket decoded;
    // The limit is the one the link has at this moment, which a login changes; a key without a
    // link falls back to the login limit.
    ReceivePacket(frame, decoded,
                  link == Node(strNode).m_listener.m_links.end() ? kLoginMaxFrameBytes
                                                                 : link->second->m_nMaxFrameBytes);
    Node(strNode).m_pCore->OnMessage(nKey, frame, decoded);
}

void CClusterTest::Deliver(const std::string& strNode, ConnectionKey nKey, const CPacket& packet)
{
    Feed(strNode, nKey, packet);
    Pump();
}

ConnectionKey CClusterTest::Admit(const std::string& strNode, const std::string& strName, int32_t nRole)
{
    const ConnectionKey nKey = Connect(strNode);
    // Deliver pumps, which admission needs: the answer to the name claim comes through the queue.
    // While the directory holds claims, the check below fails.
    Deliver(strNode, nKey, LoginPacket(strName, nRole));
    EXPECT_TRUE(InTable(strNode, nKey)) << strName << " was not admitted on " << strNode;
    Link(strNode, nKey).m_sent.clear();
    return nKey;
}

void CClusterTest::Join(const std::string& strNode, ConnectionKey nKey, const std::string& strServer,
                        const std::string& strViewer)
{
    Deliver(strNode, nKey, ControlPacket(ControlPayloadBytes(CTL_JOIN, strServer, strViewer)));
}

void CClusterTest::Close(const std::string& strNode, ConnectionKey nKey)
{
    Node(strNode).m_pCore->OnClosed(nKey, nullptr);
    Pump();
}

// The whole queue is dropped, events between survivors included, so pump first whatever should
// still arrive.
void CClusterTest::KillNode(const std::string& strNode)
{
    std::vector<ClusterClaim> purged;
    std::erase_if(m_table.m_claims, [&](const ClusterClaim& claim) {
        if (claim.m_strNode != strNode)
            return false;
        purged.push_back(claim);
        return true;
    });
    // Taken out of the map so that NodeNames lists the survivors alone; the dead core itself lives
    // until this function returns.
    std::unique_ptr<ClusterNode> pDead = std::move(m_nodes.at(strNode));
    m_nodes.erase(strNode);
    // What it had sent and was not delivered is lost with it.
    m_queue.clear();
    // Each survivor hears of the freed names before it hears that the node is down.
    for (const std::string& strOther : NodeNames()) {
        for (const ClusterClaim& claim : purged)
            Node(strOther).m_pCore->OnRemoteRelease(claim);
        Node(strOther).m_pCore->OnNodeDown(strNode);
    }
    Pump();
}

void CClusterTest::CutLink(const std::string& strA, const std::string& strB)
{
    // Whatever was on its way is lost.
    m_queue.clear();
    m_cut.insert({strA, strB});
    m_cut.insert({strB, strA});
    // Set before the cores are told, so that what they try to send in answer is already refused.
    // The name table is untouched, and claims still spread between the two.
    Node(strA).m_pLinks->m_refuseTo.insert(strB);
    Node(strB).m_pLinks->m_refuseTo.insert(strA);
    Node(strA).m_pCore->OnNodeLinkDown(strB, "cut");
    Node(strB).m_pCore->OnNodeLinkDown(strA, "cut");
    Pump();
}

std::vector<CPacket> CClusterTest::TakeSent(const std::string& strNode, ConnectionKey nKey)
{
    std::vector<CPacket> packets;
    for (const SharedFrame& frame : Link(strNode, nKey).m_sent)
        packets.push_back(Decoded(frame));
    // Emptied, so that the next call returns just what was sent after this one.
    Link(strNode, nKey).m_sent.clear();
    return packets;
}

bool CClusterTest::Logged(const std::string& strNode, const std::string& strPart)
{
    const std::vector<std::string>& log = Node(strNode).m_log;
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& strLine) { return strLine.find(strPart) != std::string::npos; });
}

bool CClusterTest::HasClaim(const std::string& strName, int32_t nRole) const
{
    return std::any_of(m_table.m_claims.begin(), m_table.m_claims.end(), [&](const ClusterClaim& claim) {
        return claim.m_strName == strName && (claim.m_nRole == 0) == (nRole == 0);
    });
}

// Counts messages at sending, even those that a cut or a dead node kept from being delivered.
size_t CClusterTest::SentAcross(const std::string& strFrom, const std::string& strTo, NodeMessageKind kind) const
{
    const auto& sent = m_nodes.at(strFrom)->m_pLinks->m_sent;
    return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [&](const auto& entry) {
        return entry.first == strTo && entry.second.m_kind == kind;
    }));
}
