// Several nodes as one relay: admission by claim, the cluster's server list, routing and
// departures across node links, dead nodes and dropped links.

#include "ClusterHarness.h"

namespace {

// Takes ints so that a test can write a header as a plain braced list; each value is cut to its
// low eight bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> bytes;
    for (int nValue : values)
        bytes.push_back(static_cast<uint8_t>(nValue));
    return bytes;
}

} // namespace

// Each row is encoded, decoded and compared field by field, so a field left out of either side, or
// two fields swapped, shows up in the row that gives it a value of its own.
TEST(CNodeHeaderTest, EveryKindAndNameReadsBackAsWritten)
{
    // 70000 is more than a 16-bit length can hold (it would wrap to 4464), so this name reads back
    // whole only if lengths are wider than that. The byte 0xFF never occurs in valid UTF-8, so the
    // name must travel as raw bytes.
    const std::string strLong(70000, '\xFF');
    // The values sit at the edges: orders with the top bit set, a zero order beside them, and
    // empty names. The explicit length 5 keeps the NUL inside "a\0*.>"; built from the literal
    // alone the string would end after "a".
    const NodeHeader rows[] = {
        {NodeMessageKind::ToPeer, NodeRoleFilter::Servers, 7, 0, "S", ""},
        {NodeMessageKind::ToPeer, NodeRoleFilter::Any, 1ull << 63, 42, std::string("a\0*.>", 5), ""},
        {NodeMessageKind::Join, NodeRoleFilter::Any, 9, 0, "", strLong},
        {NodeMessageKind::ServerFrame, NodeRoleFilter::Any, ~0ull, 0, "", ""},
        {NodeMessageKind::PeerGone, NodeRoleFilter::Any, 3, 0, "viewer", ""},
        {NodeMessageKind::ServerGone, NodeRoleFilter::Any, 3, 0, "server", ""},
        {NodeMessageKind::Nobody, NodeRoleFilter::Viewers, 5, 0, "nobody", ""},
    };
    for (const NodeHeader& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.m_kind));
        const std::optional<NodeHeader> read = DecodeNodeHeader(EncodeNodeHeader(row));
        // This stops the test on a failed decode, because the lines below dereference the result.
        ASSERT_TRUE(read);
        EXPECT_EQ(read->m_kind, row.m_kind);
        EXPECT_EQ(read->m_filter, row.m_filter);
        EXPECT_EQ(read->m_nOrder, row.m_nOrder);
        EXPECT_EQ(read->m_nSenderOrder, row.m_nSenderOrder);
        EXPECT_EQ(read->m_strName, row.m_strName);
        EXPECT_EQ(read->m_strViewer, row.m_strViewer);
    }
}

// A decoder that returned the fields it had managed to read would let a damaged message act on a
// wrong name or claim, so every fault here has to give no header at all.
TEST(CNodeHeaderTest, ABrokenHeaderIsRefusedWhole)
{
    NodeHeader header;
    header.m_strName = "name";
    header.m_strViewer = "v";
    // Both names are filled in, so the cuts below also fall inside the names and not just inside
    // the fixed fields. The loop runs from 0 bytes to one less than the full size, since the full
    // size is a valid header.
    const std::vector<uint8_t> good = EncodeNodeHeader(header);
    // Every cut short of the whole header.
    for (size_t nCut = 0; nCut < good.size(); ++nCut) {
        SCOPED_TRACE(nCut);
        EXPECT_FALSE(DecodeNodeHeader(std::span(good.data(), nCut)));
    }
    struct Row {
        const char* pszFault;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    std::vector<uint8_t> huge = good;
    // All four length bytes are the same, so the value is 4294967295 in either byte order. The
    // decoder has to compare it with the bytes that remain; adding it to an offset in 32 bits
    // would wrap and seem to fit.
    huge[19] = huge[20] = huge[21] = huge[22] = 0xFF; // the first name's length: 4 GiB
    // The literal rows spoil one of the first three bytes each: the version, the kind or the
    // filter. The last two rows start from the good header, so nothing but the added byte or the
    // false length can be the reason for refusal.
    const Row rows[] = {
        {"another version read",
         Bytes({2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"kind 0 read", Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"unknown kind read", Bytes({1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"unknown filter read",
         Bytes({1, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"bytes after the header ignored", trailing},
        {"a length beyond the bytes believed", huge},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        EXPECT_FALSE(DecodeNodeHeader(row.bytes));
    }
}

// Adds nothing to the base fixture; it gives the admission tests a suite name of their own.
class CClusterAdmissionTest : public CClusterTest {};

TEST_F(CClusterAdmissionTest, ALoginWaitsForItsClaimAndIsAdmittedOnlyWhenGranted)
{
    // With claims held, the login stays between asking and being answered, which is the state this
    // test looks at.
    Node("a").m_pDirectory->m_bHold = true;
    const ConnectionKey nKey = Connect("a");
    // Clears what connecting may have put on the link, so that the emptiness check below speaks of
    // the login alone.
    Link("a", nKey).m_sent.clear();
    Feed("a", nKey, LoginPacket("v", kViewer));
    ASSERT_EQ(Node("a").m_pDirectory->m_claims.size(), 1u);
    // A copy, because a reference into the vector would dangle if another claim made it grow.
    const CFakeDirectory::ClaimCall call = Node("a").m_pDirectory->m_claims[0];
    EXPECT_EQ(call.m_strName, "v");
    EXPECT_EQ(call.m_nRole, kViewer);
    // The claim's deadline comes from the limits (it must end within the admission deadline).
    EXPECT_EQ(call.m_nDeadlineMs, std::min(RelayLimits{}.m_nClaimTimeoutMs, RelayLimits{}.m_nAdmissionTimeoutMs));
    EXPECT_FALSE(InTable("a", nKey)) << "admitted before its name was the cluster's";
    EXPECT_TRUE(Link("a", nKey).m_sent.empty());

    AnswerClaim("a", call);
    Pump();
    ASSERT_TRUE(InTable("a", nKey));
    const std::vector<CPacket> sent = TakeSent("a", nKey);
    // There is no server in the cluster, yet the viewer still gets its one list packet: admission
    // is what sends it, not the presence of names.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].m_nKind, PK_SERVER_LIST);
    EXPECT_TRUE(HasClaim("v", kViewer));
}

// A refusal and a missing answer both end the link, but the log must tell them apart, because one
// is a name conflict and the other a directory that did not respond.
TEST_F(CClusterAdmissionTest, ALoginIsRefusedUnlessItsClaimIsGranted)
{
    struct Row {
        const char* pszFault;
        ClaimResult result;
        const char* pszLogged;
    };
    const Row rows[] = {
        {"taken name admitted", ClaimResult::Taken, "already has the name, on another node"},
        {"unanswered claim admitted", ClaimResult::Unavailable, "could not confirm its name"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        // Each row gets a new cluster, so that no claim, log line or peer of the row before can
        // decide this one.
        MakeCluster({"a", "b"});
        Node("a").m_pDirectory->m_bHold = true;
        const ConnectionKey nKey = Connect("a");
        Feed("a", nKey, LoginPacket("S", kServer));
        // The answer goes straight to the core instead of through the shared table, which would
        // grant this free name. It needs the ticket of the recorded claim, as that is how the core
        // finds the waiting login.
        Node("a").m_pCore->OnClaimAnswered(Node("a").m_pDirectory->m_claims.at(0).m_nTicket, row.result, 0);
        Pump();
        EXPECT_FALSE(InTable("a", nKey));
        EXPECT_TRUE(Link("a", nKey).m_bEnded);
        EXPECT_TRUE(Logged("a", row.pszLogged));
        // The console lists servers, so a login as a server that was refused must leave no line
        // there.
        EXPECT_TRUE(Node("a").m_console.m_lines.empty());
    }
}

// The table grants the claim although nobody is left to use it. The core has to notice that the
// ticket's login is gone and release the name, or no one could log in under it again.
TEST_F(CClusterAdmissionTest, AGrantThatComesAfterTheLoginWentGivesTheNameBack)
{
    ClusterNode& a = Node("a");
    a.m_pDirectory->m_bHold = true;
    const ConnectionKey nKey = Connect("a");
    Feed("a", nKey, LoginPacket("v", kViewer));
    // Its link gave up waiting for the answer, or the peer closed.
    const CloseReason unanswered{CloseCause::LoginNotAnswered, "no answer to its login"};
    // The close must come before the answer; the other way round the viewer would be admitted
    // first and this would be an ordinary departure.
    a.m_pCore->OnClosed(nKey, &unanswered);
    AnswerClaim("a", a.m_pDirectory->m_claims.at(0));
    Pump();
    EXPECT_FALSE(InTable("a", nKey));
    EXPECT_FALSE(HasClaim("v", kViewer)) << "the name stayed claimed for nobody";
    EXPECT_TRUE(Logged("a", "gave back the name \"v\""));
}

// The rule is not symmetrical. With "pc" held by a viewer on a, a server "pc" on b is refused;
// with "pc" held by a server, a viewer "pc" is let in.
TEST_F(CClusterAdmissionTest, NameRulesHoldAcrossNodes)
{
    struct Row {
        const char* pszFault;
        int32_t nFirstRole, nSecondRole;
        bool bAdmitted;
    };
    const Row rows[] = {
        {"a second viewer of one name admitted on another node", kViewer, kViewer, false},
        {"a server with a viewer's name admitted on another node", kViewer, kServer, false},
        {"a second server of one name admitted on another node", kServer, kServer, false},
        {"a viewer refused the name of a server on another node", kServer, kViewer, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        MakeCluster({"a", "b"});
        // The first login is complete before the second begins, so these rows test a settled
        // claim; a race between two open claims is tested separately.
        Admit("a", "pc", row.nFirstRole);
        const ConnectionKey nKey = Connect("b");
        Deliver("b", nKey, LoginPacket("pc", row.nSecondRole));
        EXPECT_EQ(InTable("b", nKey), row.bAdmitted);
    }
}

TEST_F(CClusterAdmissionTest, TwoNodesRacingForOneNameAdmitExactlyOne)
{
    const ConnectionKey nOnA = Connect("a");
    const ConnectionKey nOnB = Connect("b");
    // Both logins are fed before anything is pumped, so neither node has heard of the other's
    // claim when it makes its own.
    Feed("a", nOnA, LoginPacket("S", kServer));
    Feed("b", nOnB, LoginPacket("S", kServer));
    Pump();
    // Two bools differ only when exactly one is true. Which node wins is left open, so the test
    // does not depend on the order of delivery.
    EXPECT_NE(InTable("a", nOnA), InTable("b", nOnB));
}

TEST_F(CClusterAdmissionTest, ADepartureGivesItsClaimBack)
{
    const ConnectionKey nKey = Admit("a", "S", kServer);
    ASSERT_TRUE(HasClaim("S", kServer));
    Close("a", nKey);
    EXPECT_FALSE(HasClaim("S", kServer));
    // The same name can now be taken on the other node, which shows the release reached more than
    // the node that made it.
    Admit("b", "S", kServer);
}

TEST_F(CClusterAdmissionTest, ANameTakenElsewhereWhileCutOffEndsItsHolder)
{
    const ConnectionKey nKey = Admit("a", "S", kServer);
    const ConnectionKey nViewer = Admit("b", "v", kViewer);
    Join("b", nViewer, "S", "v");
    // S was admitted first, so its claim is the first in the table. It is copied because the
    // departure that follows may change the table.
    const ClusterClaim claim = m_table.m_claims.at(0);
    Node("a").m_pCore->OnClaimLost(claim);
    Pump();
    EXPECT_FALSE(InTable("a", nKey));
    EXPECT_TRUE(Link("a", nKey).m_bEnded);
    EXPECT_TRUE(Logged("a", "another node holds its name now"));
    // A release here could take the name from the node that holds it now, so this departure must
    // skip the step that an ordinary one makes.
    EXPECT_TRUE(Node("a").m_pDirectory->m_releases.empty()) << "gave back a name that is not its own any more";
    EXPECT_FALSE(InTable("b", nViewer)) << "the ended server's viewer on another node stayed";
}

// The claims alternate between nodes, so a list grouped by node would read S1, S3, S2, S5 and
// fail. S4 comes and goes before the viewer logs in, which checks that a departed server leaves
// the list without disturbing the order of the rest.
TEST_F(CClusterAdmissionTest, AViewersServerListNamesEveryServerOfTheClusterInClaimOrder)
{
    MakeCluster({"a", "b", "c"});
    Admit("a", "S1", kServer);
    Admit("b", "S2", kServer);
    Admit("a", "S3", kServer);
    const ConnectionKey nGone = Admit("c", "S4", kServer);
    Admit("b", "S5", kServer);
    Close("c", nGone);
    const ConnectionKey nViewer = Connect("c");
    Deliver("c", nViewer, LoginPacket("v", kViewer));
    const std::vector<CPacket> sent = TakeSent("c", nViewer);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].m_names, (std::vector<std::string>{"S1", "S2", "S3", "S5"}));
    // Each node's console lists its own servers only.
    EXPECT_EQ(Node("a").m_console.m_lines, (std::vector<std::string>{"S1", "S3"}));
}

class CClusterRoutingTest : public CClusterTest {
protected:
    // Server S on a; viewer v on b, joined to it.
    void Pair()
    {
        // The server is admitted first because the viewer's join has to find it.
        m_nServer = Admit("a", "S", kServer);
        m_nViewer = Admit("b", "v", kViewer);
        Join("b", m_nViewer, "S", "v");
        // Throws away the join that the server received, so that tests using this pair start with
        // nothing on the server's link.
        TakeSent("a", m_nServer);
    }
    ConnectionKey m_nServer = 0;
    ConnectionKey m_nViewer = 0;
};

TEST_F(CClusterRoutingTest, TheTypicalExchangeWorksAcrossNodes)
{
    m_nServer = Admit("a", "S", kServer);
    m_nViewer = Admit("b", "v", kViewer);
    // Sent before any join: control packets are routed by the names inside them, so the two sides
    // can talk before the viewer belongs to the server.
    const CPacket request = ControlPacket(ControlPayloadBytes(CTL_REQUEST, "S", "v"));
    Deliver("b", m_nViewer, request);
    std::vector<CPacket> atServer = TakeSent("a", m_nServer);
    ASSERT_EQ(atServer.size(), 1u);
    EXPECT_EQ(atServer[0].m_data, request.m_data);

    const CPacket reply = ControlPacket(ControlPayloadBytes(CTL_REPLY, "S", "v"));
    Deliver("a", m_nServer, reply);
    std::vector<CPacket> atViewer = TakeSent("b", m_nViewer);
    ASSERT_EQ(atViewer.size(), 1u);
    EXPECT_EQ(atViewer[0].m_data, reply.m_data);

    Join("b", m_nViewer, "S", "v");
    // The join is passed on to the server as a packet and also recorded in the server's set of
    // viewers on a; the server's frames depend on that second part.
    ASSERT_EQ(TakeSent("a", m_nServer).size(), 1u);
    EXPECT_TRUE(Node("a").m_pCore->Peers().at(m_nServer).m_viewers.contains("v"));

    for (uint8_t nKind : {PK_SERVER_DATA, PK_SERVER_TEXT, PK_SERVER_BUFFERS})
        Deliver("a", m_nServer, ServerPacket(nKind, "S"));
    atViewer = TakeSent("b", m_nViewer);
    // All three kinds arrive, and the first and last are checked by kind to show that they kept
    // their order.
    ASSERT_EQ(atViewer.size(), 3u);
    EXPECT_EQ(atViewer[0].m_nKind, PK_SERVER_DATA);
    EXPECT_EQ(atViewer[0].m_data, ServerPacket(PK_SERVER_DATA, "S").m_data);
    EXPECT_EQ(atViewer[2].m_nKind, PK_SERVER_BUFFERS);

    Deliver("b", m_nViewer, EventsPacket("S"));
    atServer = TakeSent("a", m_nServer);
    ASSERT_EQ(atServer.size(), 1u);
    EXPECT_EQ(atServer[0].m_nKind, PK_EVENTS);
    EXPECT_EQ(atServer[0].m_events.size(), 2u);
}

// Sending one copy per viewer would multiply the traffic on a link. With three viewers on b and
// one on c, a single server frame must cross as one message to each node and be spread to the
// viewers there.
TEST_F(CClusterRoutingTest, AServersFrameCrossesOncePerNodeWhateverItsViewersThere)
{
    MakeCluster({"a", "b", "c"});
    m_nServer = Admit("a", "S", kServer);
    std::vector<std::pair<std::string, ConnectionKey>> viewers;
    for (const char* pszName : {"v1", "v2", "v3"})
        viewers.emplace_back("b", Admit("b", pszName, kViewer));
    viewers.emplace_back("c", Admit("c", "w", kViewer));
    viewers.emplace_back("a", Admit("a", "local", kViewer));
    // Each viewer joins under its own name, read back from its node's peer table by key.
    for (const auto& [strNode, nKey] : viewers)
        Join(strNode, nKey, "S", Node(strNode).m_pCore->Peers().at(nKey).m_strName);

    Deliver("a", m_nServer, ServerPacket(PK_SERVER_DATA, "S"));
    EXPECT_EQ(SentAcross("a", "b", NodeMessageKind::ServerFrame), 1u);
    EXPECT_EQ(SentAcross("a", "c", NodeMessageKind::ServerFrame), 1u);
    for (const auto& [strNode, nKey] : viewers) {
        SCOPED_TRACE(strNode + std::to_string(nKey));
        // Counts the copies at the far end too: one frame across the link must become exactly one
        // for each viewer, the local one on a included.
        const std::vector<CPacket> sent = TakeSent(strNode, nKey);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].m_nKind, PK_SERVER_DATA);
    }
    // One frame, shared by every viewer of the node.
    EXPECT_EQ(Link("b", viewers[0].second).m_sent.size(), 0u);
}

// Server data and control replies are different kinds of message. If they took separate paths, the
// reply could overtake data sent before it.
TEST_F(CClusterRoutingTest, FramesForOneViewerKeepTheirOrderAcrossTheLink)
{
    Pair();
    for (int i = 0; i < 5; ++i) {
        CPacket data = ServerPacket(PK_SERVER_DATA, "S");
        data.m_data = {static_cast<uint8_t>(i)};
        data.m_nDataLen = 1;
        // Feeding without pumping lets all six messages wait at once, so any reordering has a
        // chance to happen.
        Feed("a", m_nServer, data);
        if (i == 2)
            Feed("a", m_nServer, ControlPacket(ControlPayloadBytes(CTL_REPLY, "S", "v")));
    }
    Pump();
    const std::vector<CPacket> sent = TakeSent("b", m_nViewer);
    ASSERT_EQ(sent.size(), 6u);
    std::vector<int> order;
    // The control packet is written as -1, so one list shows its place among the data: after 2 and
    // before 3.
    for (const CPacket& packet : sent)
        order.push_back(packet.m_nKind == PK_CONTROL ? -1 : packet.m_data.at(0));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, -1, 3, 4}));
}

TEST_F(CClusterRoutingTest, ARequestForNobodyInTheClusterEndsItsSender)
{
    struct Row {
        const char* pszFault;
        bool bNameOnA;     // a peer of that name is on node a
        bool bGoneUnheard; // ... and left before b heard of it
        bool bSenderEnded;
    };
    const Row rows[] = {
        {"a request for a peer on another node ended its sender", true, false, false},
        {"a request for nobody anywhere let its sender stay", false, false, true},
        {"a request for a peer that had just left let its sender stay", true, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        MakeCluster({"a", "b"});
        ConnectionKey nTarget = 0;
        if (row.bNameOnA)
            nTarget = Admit("a", "T", kViewer);
        const ConnectionKey nSender = Admit("b", "v", kViewer);
        if (row.bGoneUnheard) {
            // T leaves node a, and the queue is then emptied, so b still believes that T is there.
            // Its request is sent to a and fails only there, and the sender on b must end all the
            // same.
            Node("a").m_pCore->OnClosed(nTarget, nullptr);
            m_queue.clear(); // b has not heard of the release yet
        }
        Deliver("b", nSender, ControlPacket(ControlPayloadBytes(CTL_REQUEST, "T", "v")));
        // A peer is in the table exactly when it was not ended, hence the negation.
        EXPECT_EQ(InTable("b", nSender), !row.bSenderEnded);
        if (row.bSenderEnded) {
            EXPECT_TRUE(Logged("b", "control request for \"T\", who is not connected"));
        }
    }
}

TEST_F(CClusterRoutingTest, AMessageForAReclaimedNameReachesNoOneElse)
{
    Pair();
    // S leaves and a new S logs in on a before b hears of either: b's join names the old claim.
    Node("a").m_pCore->OnClosed(m_nServer, nullptr);
    // Dropping the queued events keeps b's knowledge old: it still holds the first S's claim.
    m_queue.clear();
    const ConnectionKey nNew = Connect("a");
    Feed("a", nNew, LoginPacket("S", kServer));
    // Delivers one event at a time and stops as soon as the new S is admitted. Pumping to the end
    // would tell b about the new claim and remove the situation under test.
    while (!m_queue.empty()) {
        // The event is moved out and popped before it runs, since running it can post more to the
        // same queue.
        auto event = std::move(m_queue.front());
        m_queue.pop_front();
        event();
        if (InTable("a", nNew))
            break;
    }
    m_queue.clear();
    Link("a", nNew).m_sent.clear();
    Feed("b", m_nViewer, EventsPacket("S"));
    Pump();
    // Both servers are called S, so the name cannot tell them apart. The claim order can, because
    // the new login got a claim of its own, and a message carrying the old order must find no one.
    EXPECT_TRUE(Link("a", nNew).m_sent.empty()) << "the old server's events went to its successor";
}

// Derives from the routing fixture for its joined pair and the two keys.
class CClusterDepartureTest : public CClusterRoutingTest {};

TEST_F(CClusterDepartureTest, AServersDepartureEndsItsViewersOnEveryNode)
{
    MakeCluster({"a", "b", "c"});
    m_nServer = Admit("a", "S", kServer);
    const ConnectionKey nOnB = Admit("b", "v", kViewer);
    const ConnectionKey nOnC = Admit("c", "w", kViewer);
    // This viewer is never joined to S, so it shows that the departure ends S's viewers and not
    // every viewer of the node.
    const ConnectionKey nOther = Admit("c", "x", kViewer);
    Join("b", nOnB, "S", "v");
    Join("c", nOnC, "S", "w");
    Close("a", m_nServer);
    EXPECT_FALSE(InTable("b", nOnB));
    EXPECT_FALSE(InTable("c", nOnC));
    EXPECT_TRUE(Link("c", nOnC).m_bEnded);
    EXPECT_TRUE(InTable("c", nOther));
    EXPECT_TRUE(Logged("b", "its server \"S\" left"));
    // The effect runs on: the server's departure ends the viewer, and the viewer's own end gives
    // its name back to the cluster.
    EXPECT_FALSE(HasClaim("v", kViewer));
}

// The server is told when its set of viewers becomes empty, wherever the last one was connected.
// While "local" stays, the departure of "v" changes the set but sends nothing.
TEST_F(CClusterDepartureTest, AServerIsToldWhenItsLastViewerLeftFromAnyNode)
{
    struct Row {
        const char* pszFault;
        bool bLocalViewerToo;
        bool bTold;
    };
    const Row rows[] = {
        {"last remote viewer's departure not told", false, true},
        {"told while a local viewer stays", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        MakeCluster({"a", "b"});
        Pair();
        if (row.bLocalViewerToo) {
            const ConnectionKey nLocal = Admit("a", "local", kViewer);
            Join("a", nLocal, "S", "local");
            TakeSent("a", m_nServer);
        }
        Close("b", m_nViewer);
        const std::vector<CPacket> sent = TakeSent("a", m_nServer);
        ASSERT_EQ(sent.size(), row.bTold ? 1u : 0u);
        if (row.bTold) {
            EXPECT_EQ(sent[0].m_nKind, PK_VIEWER_LEFT);
            EXPECT_EQ(sent[0].m_strText, "v");
        }
        // The viewer has to leave the set in both rows, or the server's frames would go on
        // crossing to a node where nobody wants them.
        EXPECT_FALSE(Node("a").m_pCore->Peers().at(m_nServer).m_viewers.contains("v"));
    }
}

TEST_F(CClusterDepartureTest, ADeadNodesPeersDepartEverywhere)
{
    MakeCluster({"a", "b", "c"});
    // On b: a server with a viewer on a, and a viewer of a's server.
    const ConnectionKey nServerA = Admit("a", "SA", kServer);
    const ConnectionKey nViewerA = Admit("a", "va", kViewer);
    const ConnectionKey nServerB = Admit("b", "SB", kServer);
    const ConnectionKey nViewerB = Admit("b", "vb", kViewer);
    // The two joins run in opposite directions, so the death of b must both end a viewer on a and
    // take a viewer away from a server on a.
    Join("a", nViewerA, "SB", "va");
    Join("b", nViewerB, "SA", "vb");
    (void)nServerB;
    // Removes vb's join from the record, leaving the notice of its departure as the one packet to
    // find.
    TakeSent("a", nServerA);
    KillNode("b");
    EXPECT_FALSE(InTable("a", nViewerA)) << "a viewer of a dead node's server stayed";
    const std::vector<CPacket> sent = TakeSent("a", nServerA);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].m_nKind, PK_VIEWER_LEFT);
    EXPECT_EQ(sent[0].m_strText, "vb");
    EXPECT_TRUE(Logged("a", "node \"b\" is down"));
    EXPECT_EQ(Node("a").m_pLinks->m_forgotten, (std::vector<std::string>{"b"}));
    // The dead node's names are free, and its servers gone from the list.
    Admit("c", "SB", kServer);
    const ConnectionKey nLate = Connect("a");
    Deliver("a", nLate, LoginPacket("late", kViewer));
    const std::vector<CPacket> list = TakeSent("a", nLate);
    ASSERT_EQ(list.size(), 1u);
    // The SB listed is the new one on c. Had the dead node's entry been kept, the name would
    // appear twice.
    EXPECT_EQ(list[0].m_names, (std::vector<std::string>{"SA", "SB"}));
}

TEST_F(CClusterDepartureTest, ADroppedLinkEndsThePeersWhoseFramesItMayHaveLost)
{
    MakeCluster({"a", "b", "c"});
    m_nServer = Admit("a", "S", kServer);
    m_nViewer = Admit("b", "v", kViewer);
    // Never joins S; it only sends a control request below. That request may have been lost with
    // the link, so this viewer has to end as well, while "idle", which exchanged nothing with a,
    // stays.
    const ConnectionKey nAsker = Admit("b", "asker", kViewer);
    const ConnectionKey nUninvolved = Admit("b", "idle", kViewer);
    const ConnectionKey nOnC = Admit("c", "w", kViewer);
    Join("b", m_nViewer, "S", "v");
    Join("c", nOnC, "S", "w");
    Deliver("b", nAsker, ControlPacket(ControlPayloadBytes(CTL_REQUEST, "S", "asker")));
    TakeSent("a", m_nServer);

    CutLink("a", "b");
    EXPECT_FALSE(InTable("b", m_nViewer)) << "a viewer whose server's frames may be lost stayed";
    EXPECT_FALSE(InTable("b", nAsker)) << "a viewer whose request may be lost stayed";
    EXPECT_TRUE(InTable("b", nUninvolved));
    EXPECT_TRUE(InTable("a", m_nServer));
    EXPECT_TRUE(InTable("c", nOnC));
    // The cut removes only the viewers behind that link. The server keeps its viewer on c and must
    // not be treated as if it had none.
    EXPECT_TRUE(Node("a").m_pCore->Peers().at(m_nServer).m_viewers.contains("w"));
    EXPECT_FALSE(Node("a").m_pCore->Peers().at(m_nServer).m_viewers.contains("v"));
    EXPECT_TRUE(Logged("a", "link to node \"b\" is down"));
    EXPECT_TRUE(Logged("b", "the link to node \"a\" went down"));

    // The server's frames still reach its viewer on the node whose link stayed.
    Deliver("a", m_nServer, ServerPacket(PK_SERVER_TEXT, "S"));
    EXPECT_EQ(TakeSent("c", nOnC).size(), 1u);
}

// A frame skipped because the queue is full would leave the viewer with a hole in its stream and
// no sign of it. Dropping the whole link ends the viewer instead, and a new start is clean.
TEST_F(CClusterDepartureTest, ALinkOverItsBoundIsDroppedNotLeftWithAGap)
{
    Pair();
    Node("a").m_pLinks->m_refuseTo.insert("b");
    Deliver("a", m_nServer, ServerPacket(PK_SERVER_DATA, "S"));
    EXPECT_TRUE(Logged("a", "fell behind its bound"));
    EXPECT_EQ(Node("a").m_pLinks->m_forgotten, (std::vector<std::string>{"b"}));
    // Forgetting a node erases its address in the fake, so finding it here proves that the address
    // was set again after the drop.
    EXPECT_TRUE(Node("a").m_pLinks->m_addresses.contains("b")) << "the link was not made again";
    const std::vector<CPacket> sent = TakeSent("a", m_nServer);
    ASSERT_EQ(sent.size(), 1u);
    // The viewer on b was the server's last, so the dropped link leads to the same notice as an
    // ordinary departure.
    EXPECT_EQ(sent[0].m_nKind, PK_VIEWER_LEFT);
}

TEST_F(CClusterRoutingTest, AHostileNodeMessageIsDroppedAndLogged)
{
    Pair();
    // Everything in this join is right, down to the server's current claim order, so only the
    // damage done to each row can keep "intruder" out.
    NodeHeader join;
    join.m_kind = NodeMessageKind::Join;
    join.m_nOrder = Node("a").m_pCore->Peers().at(m_nServer).m_nClaimOrder;
    join.m_strName = "S";
    join.m_strViewer = "intruder";
    std::vector<uint8_t> cut = EncodeNodeHeader(join);
    // One byte short of a whole header, the smallest damage a length check has to catch.
    cut.pop_back();
    const NodeMessage rows[] = {
        {{}, EncodeFrame(EventsPacket("S"))},
        {cut, EncodeFrame(EventsPacket("S"))},
        {EncodeNodeHeader(join), nullptr}, // a join without its frame
    };
    for (const NodeMessage& message : rows)
        Node("a").m_pCore->OnNodeMessage("b", message);
    Pump();
    EXPECT_TRUE(Link("a", m_nServer).m_sent.empty());
    EXPECT_FALSE(Node("a").m_pCore->Peers().at(m_nServer).m_viewers.contains("intruder"));
    EXPECT_TRUE(Logged("a", "whose header could not be read"));
}

// A busy link holds the reading of exactly the local servers whose frames go to its node, until
// no busy link needs them held.
class CClusterBackpressureTest : public CClusterRoutingTest {
protected:
    // On a: S1 with viewers on b, S2 with a viewer on c, S3 with both, and L with a local viewer
    // only; a viewer on a that joined a server on b.
    void Build()
    {
        // Builds the whole cluster anew, so a test can call this once for each row and start
        // without holds or busy links.
        MakeCluster({"a", "b", "c"});
        m_nS1 = Admit("a", "S1", kServer);
        m_nS2 = Admit("a", "S2", kServer);
        m_nS3 = Admit("a", "S3", kServer);
        m_nLocalOnly = Admit("a", "L", kServer);
        m_nLocalViewer = Admit("a", "lv", kViewer);
        const ConnectionKey nServerB = Admit("b", "SB", kServer);
        (void)nServerB;
        m_nV1 = Admit("b", "v1", kViewer);
        m_nV3b = Admit("b", "v3", kViewer);
        m_nW2 = Admit("c", "w2", kViewer);
        m_nW3 = Admit("c", "w3", kViewer);
        Join("b", m_nV1, "S1", "v1");
        Join("b", m_nV3b, "S3", "v3");
        Join("c", m_nW2, "S2", "w2");
        Join("c", m_nW3, "S3", "w3");
        Join("a", m_nLocalViewer, "L", "lv");
        Join("a", m_nLocalViewer, "SB", "lv");
    }
    // Always speaks to node a; the name given is the node at the far end of the link.
    void Busy(const std::string& strNode, bool bBusy)
    {
        Node("a").m_pCore->OnNodeLinkBusy(strNode, bBusy);
        Pump();
    }
    // Which of a's peers are held, in the order S1, S2, S3, L, lv.
    std::vector<bool> Held()
    {
        std::vector<bool> held;
        // The expected lists in the tests depend on this order. L and lv must stay free when b is
        // busy: L has no viewer there, and lv receives frames from b and sends none of its own to
        // it.
        for (ConnectionKey nKey : {m_nS1, m_nS2, m_nS3, m_nLocalOnly, m_nLocalViewer})
            held.push_back(Link("a", nKey).m_bReadingHeld);
        return held;
    }
    ConnectionKey m_nS1 = 0, m_nS2 = 0, m_nS3 = 0, m_nLocalOnly = 0, m_nLocalViewer = 0;
    ConnectionKey m_nV1 = 0, m_nV3b = 0, m_nW2 = 0, m_nW3 = 0;
};

// A server may feed several busy links, so one flag for each server is not enough. When b and then
// c become busy, S3 is held for both; b clearing frees S1 alone, and S3 goes free when c clears
// too.
TEST_F(CClusterBackpressureTest, ABusyLinkHoldsTheServersFeedingItUntilEveryBusyLinkClears)
{
    struct Step {
        const char* pszNode;
        bool bBusy;
        std::vector<bool> held; // S1, S2, S3, L, lv
    };
    const Step steps[] = {
        {"b", true, {true, false, true, false, false}},    {"c", true, {true, true, true, false, false}},
        {"b", false, {false, true, true, false, false}}, // S3 still feeds the busy link to c
        {"b", false, {false, true, true, false, false}}, // said twice: nothing more
        {"c", false, {false, false, false, false, false}}, {"c", true, {false, true, true, false, false}},
        {"c", false, {false, false, false, false, false}},
    };
    Build();
    EXPECT_EQ(Held(), (std::vector<bool>{false, false, false, false, false}));
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.pszNode) + (step.bBusy ? " busy" : " not busy"));
        Busy(step.pszNode, step.bBusy);
        EXPECT_EQ(Held(), step.held);
    }
    // Held or not, every frame still goes where it went.
    Busy("b", true);
    // The hold only stops reading more from the server; a frame already read is still routed, or
    // the viewer would have a gap.
    Deliver("a", m_nS1, ServerPacket(PK_SERVER_DATA, "S1"));
    EXPECT_EQ(TakeSent("b", m_nV1).size(), 1u);
}

TEST_F(CClusterBackpressureTest, AServerIsReleasedWhenItStopsFeedingTheBusyLink)
{
    struct Row {
        const char* pszFault;
        // The changes are made before Build has run, when the keys are still 0. They capture the
        // fixture and read its members when called, so they use the keys of the cluster just
        // built.
        std::function<void()> change;
        std::vector<bool> held; // S1, S2, S3, L, lv, with the links to b and c busy
    };
    // In each row one reason for a hold disappears while the other link stays busy. S1 feeds only
    // b and S2 only c, so they go free at once, but S3 feeds both and stays held for the link that
    // remains.
    const Row rows[] = {
        {"held after its last viewer there left", [this] { Close("b", m_nV1); }, {false, true, true, false, false}},
        {"held for one node after its viewer there left",
         [this] { Close("c", m_nW3); },
         {true, true, true, false, false}},
        {"held for a link that went down", [this] { CutLink("a", "c"); }, {true, false, true, false, false}},
        {"held for a dead node", [this] { KillNode("b"); }, {false, true, true, false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        Build();
        Busy("b", true);
        Busy("c", true);
        row.change();
        EXPECT_EQ(Held(), row.held);
    }
}

TEST_F(CClusterBackpressureTest, ANewViewerOnABusyNodeHoldsItsServerAndADepartureForgetsTheHold)
{
    Build();
    Busy("c", true);
    const ConnectionKey nLate = Admit("c", "late", kViewer);
    // L was read freely until now, as its one viewer was local. The link does not announce again
    // that it is busy, so the join itself has to apply the hold.
    Join("c", nLate, "L", "late");
    EXPECT_EQ(Held(), (std::vector<bool>{false, true, true, true, false}));
    // A departed server's hold is forgotten with it: the link's clearing releases only the others.
    Close("a", m_nS2);
    Busy("c", false);
    EXPECT_EQ(Held(), (std::vector<bool>{false, true, false, false, false})) << "S2 is gone, its link's state kept";
    // An entry left for the departed S2 would never be cleared, so the record has to be empty and
    // not merely harmless.
    EXPECT_TRUE(Node("a").m_pCore->Cluster()->m_heldFor.empty());
    // A link down clears what it was busy with: when it is up again it holds nobody until it says so.
    Busy("b", true);
    CutLink("a", "b");
    EXPECT_TRUE(Node("a").m_pCore->Cluster()->m_busyLinks.empty());
    EXPECT_TRUE(Node("a").m_pCore->Cluster()->m_heldFor.empty());
}

// A busy word can arrive after its link went down. If it were believed, no clearing word might
// ever follow, and the servers would stay held with nothing to free them.
TEST_F(CClusterBackpressureTest, ABusyWordForALinkThatIsNotUpHoldsNobody)
{
    Build();
    CutLink("a", "b");
    Busy("b", true);
    EXPECT_EQ(Held(), (std::vector<bool>{false, false, false, false, false}));
}
