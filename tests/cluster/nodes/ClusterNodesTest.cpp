// Real nodes on one NATS: to every peer they must be one relay.

#include "ClusterNodes.h"
#include "LinkProxy.h"

#include "HttpProbe.h"

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "testpeer/PeerMessages.h"
#include "wire/ControlPayload.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <thread>

namespace {

CPacket Control(uint16_t wKind, const std::string& strServer, const std::string& strViewer)
{
    return MakeControl(0x01020304, wKind, strServer, strViewer);
}

// The number in the text lets the receiver tell a lost, repeated or reordered frame from a good
// one.
CPacket Numbered(const std::string& strServer, int nNumber)
{
    return MakeServerText(strServer, "frame " + std::to_string(nNumber));
}

// What a viewer received of numbered frames until its connection ended: each number once, in order,
// from the first, with no gap (a frame lost while the viewer stays would show as one).
void ExpectNumberedThenClosed(CTestPeer& viewer, int nAtLeast)
{
    // After frames 0 and 1, a frame 3 fails here, as "frame 2" is due. The assertion leaves only
    // this helper; the calling test goes on.
    int nNext = 0;
    while (auto packet = viewer.Receive(kNodeWaitMs)) {
        if (packet->m_nKind != PK_SERVER_TEXT)
            continue;
        ASSERT_EQ(packet->m_strInfo, "frame " + std::to_string(nNext)) << "torn, lost, repeated or reordered";
        ++nNext;
    }
    EXPECT_EQ(viewer.LastWait(), WaitResult::Closed);
    // The lower bound guards against a viewer that was closed before it got anything; a caller
    // that cannot promise a number passes 0.
    EXPECT_GE(nNext, nAtLeast);
}

} // namespace

// The servers are on a and b and the viewers on c and b, so the exchanges with S1 cross from one
// node to another. The steps build on each other: who has joined S1 decides what it is told later.
TEST_F(CClusterNodesTest, ThreeNodesAreOneRelayToTheirPeers)
{
    for (const char* pszNode : {"a", "b", "c"})
        ASSERT_TRUE(StartNode(pszNode));
    ASSERT_TRUE(WaitForLinks());
    auto pS1 = Server("a", "S1");
    auto pS2 = Server("b", "S2");
    ASSERT_TRUE(pS1 && pS2);
    std::vector<std::string> names;
    auto pViewer = Viewer("c", "v", &names);
    ASSERT_TRUE(pViewer);
    // Compared in order, not just as a set.
    EXPECT_EQ(names, (std::vector<std::string>{"S1", "S2"}));

    // Control, both ways, and the join.
    ASSERT_TRUE(pViewer->Send(Control(CTL_REQUEST, "S1", "v")));
    auto request = Expect(*pS1, PK_CONTROL);
    ASSERT_TRUE(request);
    EXPECT_EQ(ReadControlPayload(request->m_data).m_wKind, CTL_REQUEST);
    ASSERT_TRUE(pS1->Send(Control(CTL_REPLY, "S1", "v")));
    auto reply = Expect(*pViewer, PK_CONTROL);
    ASSERT_TRUE(reply);
    EXPECT_EQ(ReadControlPayload(reply->m_data).m_wKind, CTL_REPLY);
    ASSERT_TRUE(pViewer->Send(Control(CTL_JOIN, "S1", "v")));
    // Taking the join off S1's queue matters: the Expect calls further down return the first
    // control message they find.
    ASSERT_TRUE(Expect(*pS1, PK_CONTROL));

    // A second viewer of S1 on b, and the server's traffic reaching both.
    auto pSecond = Viewer("b", "w");
    ASSERT_TRUE(pSecond);
    ASSERT_TRUE(pSecond->Send(Control(CTL_JOIN, "S1", "w")));
    // Both joins have reached S1 before it sends, so both viewers are due the data.
    ASSERT_TRUE(Expect(*pS1, PK_CONTROL));
    const std::vector<uint8_t> data = PatternBytes(5000);
    ASSERT_TRUE(pS1->Send(MakeServerData("S1", data)));
    for (CTestPeer* pPeer : {pViewer.get(), pSecond.get()}) {
        auto received = Expect(*pPeer, PK_SERVER_DATA);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->m_data, data);
    }
    ASSERT_TRUE(pViewer->Send(MakeEvents("S1", SampleEvents(3))));
    auto events = Expect(*pS1, PK_EVENTS);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->m_events.size(), 3u);

    // Departures: S1 is told only when its last viewer left. Once b has seen w go, anything b
    // sends a afterwards comes after that word on their link.
    auto pProbe = Viewer("b", "probe");
    ASSERT_TRUE(pProbe);
    pSecond->Close();
    ASSERT_TRUE(Daemon("b").WaitForStderr("departed: viewer \"w\"", kNodeWaitMs));
    ASSERT_TRUE(pProbe->Send(Control(CTL_REQUEST, "S1", "probe")));
    // Collects what S1 got ahead of the probe's request. A word that w had left would be in it,
    // and it must be empty because v is still joined.
    std::vector<CPacket> skipped;
    ASSERT_TRUE(pS1->ReceiveKind(PK_CONTROL, kNodeWaitMs, &skipped));
    EXPECT_TRUE(skipped.empty()) << "told of a viewer leaving while another stayed";
    // The probe only sent a request and never joined, so v is S1's last viewer and its going is
    // reported.
    pViewer->Close();
    auto left = Expect(*pS1, PK_VIEWER_LEFT);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->m_strText, "v");

    // A server's departure ends its viewers on the other nodes.
    auto pFollower = Viewer("b", "follower");
    ASSERT_TRUE(pFollower);
    ASSERT_TRUE(pFollower->Send(Control(CTL_JOIN, "S2", "follower")));
    // The join must have arrived before S2 leaves, otherwise b would have no viewer of S2 to end.
    ASSERT_TRUE(Expect(*pS2, PK_CONTROL));
    pS2->Close();
    ExpectClosed(*pFollower, "a viewer of a departed server");

    // A request for nobody in the cluster ends its sender.
    auto pAsker = Viewer("c", "asker");
    ASSERT_TRUE(pAsker);
    ASSERT_TRUE(pAsker->Send(Control(CTL_REQUEST, "nobody", "asker")));
    ExpectClosed(*pAsker, "a request for nobody");

    // Every node says where it stands.
    const auto status = HttpGet(std::to_string(Node("b").m_nAdminPort), "/status", kNodeWaitMs);
    ASSERT_TRUE(status);
    EXPECT_NE(status->m_strBody.find("\"node\": \"b\""), std::string::npos) << status->m_strBody;
    EXPECT_NE(status->m_strBody.find("\"name\": \"S1\", \"role\": \"server\", \"node\": \"a\""), std::string::npos)
        << status->m_strBody;
    EXPECT_EQ(HealthStatus("b"), 200);
}

// Each round takes a name of its own, so it does not depend on how soon the name of the round
// before is free again.
TEST_F(CClusterNodesTest, OfTwoNodesRacingForOneNameExactlyOneAdmits)
{
    ASSERT_TRUE(StartNode("a"));
    ASSERT_TRUE(StartNode("b"));
    ASSERT_TRUE(WaitForLinks());
    for (int nRound = 0; nRound < 8; ++nRound) {
        SCOPED_TRACE(nRound);
        const std::string strName = "race" + std::to_string(nRound);
        CTestPeer onA, onB;
        // Both peers connect and read the welcome first, so that the two logins go out right after
        // each other and the claims really overlap.
        ASSERT_TRUE(onA.Connect("127.0.0.1", Port("a"), kNodeWaitMs) && onA.ReadWelcome(kNodeWaitMs));
        ASSERT_TRUE(onB.Connect("127.0.0.1", Port("b"), kNodeWaitMs) && onB.ReadWelcome(kNodeWaitMs));
        // Viewers, then servers: both kinds of claim race.
        const int32_t nRole = nRound % 2;
        // Role 0 is a server and role 1 a viewer, so even rounds race servers and odd rounds
        // viewers.
        ASSERT_TRUE(onA.Login(strName, nRole, kNodePassword));
        ASSERT_TRUE(onB.Login(strName, nRole, kNodePassword));
        int nAdmitted = 0;
        if (nRole != 0) {
            for (CTestPeer* pPeer : {&onA, &onB}) {
                auto packet = pPeer->Receive(kNodeWaitMs);
                // The loser's connection closes without a packet and counts 0, so the sum is 1
                // when one side won.
                nAdmitted += packet && packet->m_nKind == PK_SERVER_LIST ? 1 : 0;
            }
        } else {
            // An admitted server hears nothing, its node prints it; a refused one is closed.
            const std::string strAdded = "server added: " + strName + ";";
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNodeWaitMs);
            while (Daemon("a").Stdout().find(strAdded) == std::string::npos &&
                   Daemon("b").Stdout().find(strAdded) == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // If a printed the name, b's peer is the one that must be closed, and the other way
            // round. Both outputs are counted, so a name admitted on both nodes would give 2.
            const bool bOnA = Daemon("a").Stdout().find(strAdded) != std::string::npos;
            nAdmitted += bOnA ? 1 : 0;
            nAdmitted += Daemon("b").Stdout().find(strAdded) != std::string::npos ? 1 : 0;
            ExpectClosed(bOnA ? onB : onA, "the loser of the race");
        }
        EXPECT_EQ(nAdmitted, 1);
    }
}

// Two pairs cross the link in opposite directions: v on a watches S on b, and r on b watches L on
// a. Killing b must therefore end a viewer on a and also tell a server on a that its viewer is
// gone.
TEST_F(CClusterNodesTest, AKilledNodesNamesAreFreeAndItsPeersDepartElsewhere)
{
    ASSERT_TRUE(StartNode("a"));
    ASSERT_TRUE(StartNode("b"));
    ASSERT_TRUE(WaitForLinks());
    auto pServer = Server("b", "S");
    auto pLocal = Server("a", "L");
    auto pViewer = Viewer("a", "v");
    auto pRemote = Viewer("b", "r");
    ASSERT_TRUE(pServer && pLocal && pViewer && pRemote);
    ASSERT_TRUE(pViewer->Send(Control(CTL_JOIN, "S", "v")));
    ASSERT_TRUE(Expect(*pServer, PK_CONTROL));
    ASSERT_TRUE(pRemote->Send(Control(CTL_JOIN, "L", "r")));
    ASSERT_TRUE(Expect(*pLocal, PK_CONTROL));

    const auto killed = std::chrono::steady_clock::now();
    // SIGKILL leaves b no chance to say goodbye or give its names back; a has to find out by
    // itself.
    Daemon("b").Signal(SIGKILL);
    ExpectClosed(*pViewer, "the viewer of a dead node's server");
    auto left = Expect(*pLocal, PK_VIEWER_LEFT);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->m_strText, "r");
    // Its names are free: a server may take S on a.
    std::unique_ptr<CTestPeer> pTaker;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNodeWaitMs);
    while (!pTaker && std::chrono::steady_clock::now() < deadline) {
        auto pTry = ConnectAndLogin("127.0.0.1", Port("a"), "S", 0, kNodePassword, kNodeWaitMs);
        // An admitted server hears nothing, so silence for 500 ms on an open connection means the
        // name was granted. A closed connection means it is still taken, and the loop tries again
        // until the deadline.
        if (pTry && !pTry->Receive(500) && pTry->LastWait() == WaitResult::TimedOut)
            pTaker = std::move(pTry);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the lease has not run out yet
    }
    ASSERT_TRUE(pTaker) << "the dead node's name stayed taken\n" << Failure();
    // Counted from the kill, and it includes the 500 ms of silence that the successful try waited
    // for.
    RecordProperty(
        "names_free_after_ms",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()));
    EXPECT_TRUE(Daemon("a").WaitForStderr("node \"b\" is down", kNodeWaitMs));
}

// Sends 100 frames before NATS stops, 100 while it is down and 100 after it is back. The viewer
// reads none of them until all 300 are sent, then must find 0 to 299 in order.
TEST_F(CClusterNodesTest, NatsRestartedUnderTrafficLosesNoFrameAndAdmitsAgain)
{
    ASSERT_TRUE(StartNode("a"));
    ASSERT_TRUE(StartNode("b"));
    ASSERT_TRUE(WaitForLinks());
    auto pServer = Server("a", "S");
    auto pViewer = Viewer("b", "v");
    ASSERT_TRUE(pServer && pViewer);
    ASSERT_TRUE(pViewer->Send(Control(CTL_JOIN, "S", "v")));
    ASSERT_TRUE(Expect(*pServer, PK_CONTROL));

    int nSent = 0;
    for (; nSent < 100; ++nSent)
        ASSERT_TRUE(pServer->Send(Numbered("S", nSent)));
    m_nats.Stop();
    for (; nSent < 200; ++nSent)
        ASSERT_TRUE(pServer->Send(Numbered("S", nSent)));
    // Cut off from NATS the node may not admit; its sessions go on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNodeWaitMs);
    // The loop may also end by its deadline, so the status is asked for once more below.
    while (HealthStatus("b") != 503 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(HealthStatus("b"), 503);
    EXPECT_TRUE(Refused("b", "newcomer", 1));
    // The same port and store as before: the nodes were given this address when they started and
    // have no other.
    ASSERT_TRUE(m_nats.Start()) << m_nats.Error();
    for (; nSent < 300; ++nSent)
        ASSERT_TRUE(pServer->Send(Numbered("S", nSent)));
    // ReceiveKind passes over other kinds of message, so only the numbered texts are compared.
    for (int nNext = 0; nNext < nSent; ++nNext) {
        auto packet = pViewer->ReceiveKind(PK_SERVER_TEXT, kNodeWaitMs);
        ASSERT_TRUE(packet) << "frame " << nNext << " lost\n" << Failure();
        ASSERT_EQ(packet->m_strInfo, "frame " + std::to_string(nNext));
    }
    const auto back = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNodeWaitMs);
    while (HealthStatus("b") != 200 && std::chrono::steady_clock::now() < back)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(HealthStatus("b"), 200) << Failure();
    std::vector<std::string> names;
    // A newcomer is admitted again, and S is still in its list although the server logged in
    // before NATS went away.
    EXPECT_TRUE(Viewer("b", "after", &names));
    EXPECT_EQ(names, (std::vector<std::string>{"S"}));
    // pViewer still holds v on b, so a second login under that name must be turned away.
    EXPECT_TRUE(Refused("b", "v", 1)) << "the name held through the cut was given away";
}

// b listens for links on one port but advertises the proxy's, so a's connection to b runs through
// the proxy. Cutting it leaves both nodes, their peers and NATS untouched.
TEST_F(CClusterNodesTest, ACutNodeLinkEndsThePeersWhoseFramesItMayHaveLost)
{
    // a reaches b's links through a proxy, which the test cuts while both nodes go on.
    const uint16_t nLinkPort = FindFreePort();
    CLinkProxy proxy(nLinkPort);
    ASSERT_NE(proxy.Port(), 0);
    ASSERT_TRUE(StartNode("a"));
    ASSERT_TRUE(StartNode("b", {"--cluster-listen", "127.0.0.1:" + std::to_string(nLinkPort), "--cluster-advertise",
                                "127.0.0.1:" + std::to_string(proxy.Port())}));
    ASSERT_TRUE(WaitForLinks());
    auto pServer = Server("a", "S");
    auto pViewer = Viewer("b", "v");
    ASSERT_TRUE(pServer && pViewer);
    ASSERT_TRUE(pViewer->Send(Control(CTL_JOIN, "S", "v")));
    ASSERT_TRUE(Expect(*pServer, PK_CONTROL));

    int nSent = 0;
    for (; nSent < 200; ++nSent) {
        ASSERT_TRUE(pServer->Send(Numbered("S", nSent)));
        // The cut comes right after frame 100, and frames 101 to 199 are still sent, so frames are
        // under way or due when the link ends.
        if (nSent == 100)
            proxy.Cut();
    }
    // The server is told that v left although v did not close its connection: b ends it because
    // frames may be missing.
    auto left = Expect(*pServer, PK_VIEWER_LEFT);
    ASSERT_TRUE(left) << Failure();
    EXPECT_EQ(left->m_strText, "v");
    // How many frames got through before the cut is open, so 0 is enough. What counts is that
    // those that came have no gap and that the connection then ends.
    ExpectNumberedThenClosed(*pViewer, 0);
    EXPECT_TRUE(Daemon("b").WaitForStderr("the link to node \"a\" went down", kNodeWaitMs)) << Failure();

    // The link is made again, and with it the routing between the nodes.
    bool bRouted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNodeWaitMs);
    // Each try logs in under a new name, so it does not wait for the last one to be released. If
    // the join does not reach S within 200 ms, the link is not back yet and the next try follows.
    for (int nTry = 0; !bRouted && std::chrono::steady_clock::now() < deadline; ++nTry) {
        auto pAgain = Viewer("b", "again" + std::to_string(nTry));
        ASSERT_TRUE(pAgain);
        ASSERT_TRUE(pAgain->Send(Control(CTL_JOIN, "S", "again" + std::to_string(nTry))));
        if (!pServer->ReceiveKind(PK_CONTROL, 200))
            continue;
        ASSERT_TRUE(pServer->Send(MakeServerText("S", "after the cut")));
        auto text = Expect(*pAgain, PK_SERVER_TEXT);
        // Join and text have now crossed in both directions, which is what proves the routing.
        bRouted = text && text->m_strInfo == "after the cut";
    }
    EXPECT_TRUE(bRouted) << Failure();
}

// Dots, asterisks, angle brackets and spaces have a meaning in NATS subjects or are not allowed
// there, so such names must not reach NATS as they are. Control bytes and a name of 60000
// characters test the other limits.
TEST_F(CClusterNodesTest, AnyNameOneRelayAdmitsCanBeClaimedAndIsHeldOnce)
{
    ASSERT_TRUE(StartNode("a"));
    ASSERT_TRUE(StartNode("b"));
    ASSERT_TRUE(WaitForLinks());
    const std::vector<std::string> hostile = {
        "a.b", "*", ">", "x y", std::string("\x01\x7f\xff", 3), "s.deadbeef", std::string(60000, 'n'),
    };
    // Keeps the connections open for the whole test: a name is held only as long as its server
    // stays.
    std::vector<std::unique_ptr<CTestPeer>> servers;
    for (const std::string& strName : hostile) {
        servers.push_back(ConnectAndLogin("127.0.0.1", Port("a"), strName, 0, kNodePassword, kNodeWaitMs));
        // Shows only that the login was sent; whether the name was admitted is seen in the list
        // below.
        ASSERT_TRUE(servers.back());
    }
    // The claims are answered in their own time, and in the order a took the logins (each came on
    // a connection of its own): a viewer on b looks until the list holds every name.
    std::vector<std::string> expected = hostile;
    // Both sides are sorted because the order of admission is not fixed.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> names;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNodeWaitMs);
    for (int nLook = 0; names != expected && std::chrono::steady_clock::now() < deadline; ++nLook) {
        auto pLooker = Viewer("b", "looker" + std::to_string(nLook), &names);
        ASSERT_TRUE(pLooker);
        std::sort(names.begin(), names.end());
    }
    EXPECT_EQ(names, expected);
    // a still holds every name, so b must refuse each of them. The message is cut to 40 characters
    // because one name has 60000.
    for (const std::string& strName : hostile)
        EXPECT_TRUE(Refused("b", strName, 0)) << strName.substr(0, 40);
}

// The second process is run directly and not through StartNode, which would add a failure for a
// node that does not come up. It has a folder of its own, so the node name is what the two share.
TEST_F(CClusterNodesTest, ASecondNodeWithALiveNodesNameExits78)
{
    ASSERT_TRUE(StartNode("a"));
    CTempDir dir;
    CDaemonProcess second(dir.Path());
    std::vector<std::string> args = NodeArgs("a", dir.Path());
    args.insert(args.end(), {"--port", std::to_string(FindFreePort())});
    ASSERT_TRUE(second.Spawn(args));
    // The wait is 10000 + 2 * 1000 = 12000 ms, two lease times longer than the usual one.
    EXPECT_TRUE(ExitedWith(second.WaitForExit(kNodeWaitMs + 2 * kLeaseMs), 78)) << second.FailureText();
}

// Each row has one fault only: the empty file and the folder have modes that give others nothing,
// so the mode cannot be what gets them refused.
TEST_F(CClusterNodesTest, ASecretOthersCanReadOrThatIsNoFileIsRefused)
{
    struct Row {
        const char* pszFault;
        const char* pszContent; // null: a folder
        mode_t nMode;
        const char* pszSaid;
    };
    const Row rows[] = {
        {"a secret everyone may read used", "a cluster secret of the tests\n", 0644, "readable by everyone"},
        {"an empty secret used", "", 0600, "is empty"},
        {"a folder read as the secret", nullptr, 0700, "not a regular file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        CTempDir dir;
        const std::string strSecret = dir.File("secret");
        if (row.pszContent)
            ASSERT_TRUE(WriteTextFile(strSecret, row.pszContent));
        else
            ASSERT_EQ(mkdir(strSecret.c_str(), row.nMode), 0);
        // Sets the exact mode, since the umask can take bits away when the file or folder is
        // created.
        chmod(strSecret.c_str(), row.nMode);
        CDaemonProcess daemon(dir.Path());
        std::vector<std::string> args = NodeArgs("x", dir.Path());
        // NodeArgs has already named the good secret file, so the test relies on the later
        // argument taking its place.
        args.insert(args.end(), {"--cluster-secret-file", strSecret, "--port", std::to_string(FindFreePort())});
        ASSERT_TRUE(daemon.Spawn(args));
        EXPECT_TRUE(ExitedWith(daemon.WaitForExit(kNodeWaitMs), 78)) << daemon.FailureText();
        // The status is 78 for a node name in use as well, so the text on standard error is what
        // shows that this fault was the reason.
        EXPECT_NE(daemon.Stderr().find(row.pszSaid), std::string::npos) << daemon.Stderr();
    }
}
