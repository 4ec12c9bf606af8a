// The directory against a real nats-server: one relay's name rules across nodes, raced claims,
// hostile names, a node killed, NATS restarted, a node thought dead that was not, a second node
// with a live name.
#include "DirectoryFixture.h"
#include "TcpCut.h"

#include "cluster/ClusterKeys.h"
#include "support/FreePort.h"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <iostream>

namespace {

const char* ResultName(ClaimResult result)
{
    switch (result) {
    case ClaimResult::Granted:
        return "Granted";
    case ClaimResult::Taken:
        return "Taken";
    case ClaimResult::Unavailable:
        return "Unavailable";
    }
    return "?";
}

} // namespace

TEST_F(DirectoryTest, ClaimsAreSeenByTheOtherNodesAndReleasedOnlyByTheirOrder)
{
    auto a = StartNode("a");
    auto b = StartNode("b");
    ASSERT_TRUE(WaitUntil([&] { return a->m_events.m_upNodes.count("b") && b->m_events.m_upNodes.count("a"); }));
    // The link address without a host got the local address of the NATS connection.
    EXPECT_EQ((*a)->LinkAddress(), "127.0.0.1:7000");
    EXPECT_EQ(b->m_events.m_upNodes["a"], "127.0.0.1:7000");

    const ClaimAnswer first = ClaimNow(*a, "x", 1);
    ASSERT_EQ(first.m_result, ClaimResult::Granted);
    EXPECT_GT(first.m_nOrder, 0u);
    EXPECT_EQ(ClaimNow(*b, "x", 1).m_result, ClaimResult::Taken);
    ASSERT_TRUE(WaitUntil([&] { return b->m_events.HasRemote(1, "x"); }));
    EXPECT_EQ(b->m_events.Remote(1, "x").m_strNode, "a");
    EXPECT_EQ(b->m_events.Remote(1, "x").m_nOrder, first.m_nOrder);

    (*a)->Release("x", 1, first.m_nOrder + 1); // not this claim's order: left alone
    (*a)->Release("x", 0, first.m_nOrder);     // nor another role's
    EXPECT_EQ(ClaimNow(*b, "x", 1).m_result, ClaimResult::Taken);
    (*a)->Release("x", 1, first.m_nOrder);
    ASSERT_TRUE(WaitUntil([&] { return !b->m_events.HasRemote(1, "x"); }));
    const ClaimAnswer second = ClaimNow(*b, "x", 1);
    ASSERT_EQ(second.m_result, ClaimResult::Granted);
    EXPECT_GT(second.m_nOrder, first.m_nOrder);
    ASSERT_TRUE(WaitUntil([&] { return a->m_events.HasRemote(1, "x"); }));
    EXPECT_EQ(a->m_events.Remote(1, "x").m_strNode, "b");

    // The role travels as the login gave it.
    ASSERT_EQ(ClaimNow(*a, "seven", 7).m_result, ClaimResult::Granted);
    ASSERT_TRUE(WaitUntil([&] { return b->m_events.HasRemote(1, "seven"); }));
    EXPECT_EQ(b->m_events.Remote(1, "seven").m_nRole, 7);

    const ClusterMetrics metrics = (*b)->Metrics();
    EXPECT_EQ(metrics.m_nClaimsGranted, 1u);
    EXPECT_EQ(metrics.m_nClaimsTaken, 2u);
    EXPECT_EQ(metrics.m_nClaimLatencyCount, 3u);
    EXPECT_EQ(metrics.m_natsState, NatsState::Connected);
    ASSERT_EQ(metrics.m_members.size(), 2u);
    for (const ClusterMember& member : metrics.m_members)
        EXPECT_EQ(member.m_bSelf, member.m_strNode == "b");
    EXPECT_EQ(a->m_events.m_nProblems + b->m_events.m_nProblems, 0);
}

TEST_F(DirectoryTest, OneRelaysNameRulesHoldAcrossNodes)
{
    auto a = StartNode("a");
    auto b = StartNode("b");
    struct Case {
        int32_t m_nFirstRole;
        int32_t m_nSecondRole;
        ClaimResult m_second;
    };
    // No two viewers share a name; a server only where nobody carries the name; a viewer may
    // carry a server's name.
    const Case cases[] = {
        {1, 1, ClaimResult::Taken},
        {1, 0, ClaimResult::Taken},
        {0, 0, ClaimResult::Taken},
        {0, 1, ClaimResult::Granted},
    };
    int nCase = 0;
    for (const Case& test : cases) {
        for (bool bSameNode : {false, true}) {
            const std::string strName = "rule" + std::to_string(nCase++);
            ASSERT_EQ(ClaimNow(*a, strName, test.m_nFirstRole).m_result, ClaimResult::Granted);
            Node& second = bSameNode ? *a : *b;
            EXPECT_EQ(ResultName(ClaimNow(second, strName, test.m_nSecondRole).m_result), ResultName(test.m_second))
                << strName << " roles " << test.m_nFirstRole << "," << test.m_nSecondRole;
        }
    }
    // A server that backed out left nothing behind: the viewer's release frees the name for it.
    const ClaimAnswer viewer = ClaimNow(*a, "later", 1);
    ASSERT_EQ(viewer.m_result, ClaimResult::Granted);
    EXPECT_EQ(ClaimNow(*b, "later", 0).m_result, ClaimResult::Taken);
    (*a)->Release("later", 1, viewer.m_nOrder);
    EXPECT_TRUE(WaitUntil([&] { return ClaimNow(*b, "later", 0).m_result == ClaimResult::Granted; }));
}

TEST_F(DirectoryTest, RacedClaimsHaveOneWinnerAndServerBeforeViewerOrder)
{
    auto a = StartNode("a");
    auto b = StartNode("b");
    const std::pair<int32_t, int32_t> roles[] = {{1, 1}, {0, 0}, {0, 1}, {1, 0}};
    constexpr int kRounds = 60;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        const auto [nRoleA, nRoleB] = roles[nRound % 4];
        const std::string strName = "race" + std::to_string(nRound);
        const uint64_t nTicketA = NextTicket();
        const uint64_t nTicketB = NextTicket();
        (*a)->Claim(nTicketA, strName, nRoleA, 5000);
        (*b)->Claim(nTicketB, strName, nRoleB, 5000);
        ASSERT_TRUE(WaitUntil(
            [&] { return a->m_events.m_answers.count(nTicketA) != 0 && b->m_events.m_answers.count(nTicketB) != 0; }));
        const ClaimAnswer answerA = a->m_events.m_answers[nTicketA].front();
        const ClaimAnswer answerB = b->m_events.m_answers[nTicketB].front();
        ASSERT_NE(answerA.m_result, ClaimResult::Unavailable) << strName;
        ASSERT_NE(answerB.m_result, ClaimResult::Unavailable) << strName;
        const bool bGrantedA = answerA.m_result == ClaimResult::Granted;
        const bool bGrantedB = answerB.m_result == ClaimResult::Granted;
        if (nRoleA == nRoleB) {
            EXPECT_NE(bGrantedA, bGrantedB) << strName << " role " << nRoleA;
        } else {
            // The viewer always gets the name; the server too only when it came first.
            const ClaimAnswer& server = nRoleA == 0 ? answerA : answerB;
            const ClaimAnswer& viewer = nRoleA == 0 ? answerB : answerA;
            EXPECT_EQ(viewer.m_result, ClaimResult::Granted) << strName;
            if (server.m_result == ClaimResult::Granted) {
                EXPECT_LT(server.m_nOrder, viewer.m_nOrder) << strName;
            }
        }
    }
    for (const auto& [nTicket, answers] : a->m_events.m_answers)
        EXPECT_EQ(answers.size(), 1u);
    for (const auto& [nTicket, answers] : b->m_events.m_answers)
        EXPECT_EQ(answers.size(), 1u);
    EXPECT_EQ(a->m_events.m_nProblems + b->m_events.m_nProblems, 0);
}

// A login granted on one node must see every name granted before it on any node: a viewer's
// server list names the server that logged in a moment earlier elsewhere, and its first request
// for it is routed. The claim's answer therefore waits for the watch to reach the claim.
TEST_F(DirectoryTest, AGrantComesAfterEveryEarlierClaimHasBeenReported)
{
    auto a = StartNode("a");
    auto b = StartNode("b");
    constexpr int kRounds = 40;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        SCOPED_TRACE(nRound);
        ASSERT_EQ(ClaimNow(*a, "server" + std::to_string(nRound), 0).m_result, ClaimResult::Granted);
        const uint64_t nTicket = NextTicket();
        (*b)->Claim(nTicket, "viewer" + std::to_string(nRound), 1, 5000);
        ASSERT_TRUE(WaitUntil([&] { return b->m_events.m_answers.count(nTicket) != 0; }));
        ASSERT_EQ(b->m_events.m_answers[nTicket].front().m_result, ClaimResult::Granted);
        EXPECT_EQ(b->m_events.m_nRemoteWhenAnswered[nTicket], static_cast<size_t>(nRound + 1))
            << "granted before the claims ahead of it were reported: " << b->m_events.Describe();
    }
}

TEST_F(DirectoryTest, HostileNamesAreClaimedWholeAndSeenWhole)
{
    auto a = StartNode("a.*>");
    auto b = StartNode("b");
    std::string strEveryByte;
    for (int n = 1; n < 256; ++n)
        strEveryByte.push_back(static_cast<char>(n));
    const std::vector<std::string> names{
        std::string(65536, 'n'), strEveryByte, ".", "*", ">", "a.*.>", "$KV.test-names.>", " ", "\xff\xfe",
    };
    for (const std::string& strName : names) {
        ASSERT_EQ(ClaimNow(*a, strName, 1).m_result, ClaimResult::Granted) << testing::PrintToString(strName);
        EXPECT_EQ(ClaimNow(*b, strName, 1).m_result, ClaimResult::Taken);
        EXPECT_EQ(ClaimNow(*b, strName, 0).m_result, ClaimResult::Taken);
        // Its neighbours are other names.
        EXPECT_EQ(ClaimNow(*b, strName + "x", 0).m_result, ClaimResult::Granted);
    }
    ASSERT_TRUE(WaitUntil([&] { return b->m_events.m_remote.size() == names.size(); }));
    for (const std::string& strName : names) {
        ASSERT_TRUE(b->m_events.HasRemote(1, strName));
        EXPECT_EQ(b->m_events.Remote(1, strName).m_strNode, "a.*>");
    }
}

TEST_F(DirectoryTest, ARecordOfAnotherNameUnderANamesKeyReadsAsTaken)
{
    // Two names with one hash: the record under the key names the other one.
    auto a = StartNode("a");
    natsConnection* pConnection = nullptr;
    jsCtx* pJs = nullptr;
    kvStore* pKv = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&pConnection, m_nats.Url().c_str()), NATS_OK);
    ASSERT_EQ(natsConnection_JetStream(&pJs, pConnection, nullptr), NATS_OK);
    ASSERT_EQ(js_KeyValue(&pKv, pJs, m_strBucket.c_str()), NATS_OK);
    for (const char* pszName : {"collides", "collides-with-viewer"}) {
        const std::string strValue = EncodeClaim({"b", std::string(pszName) + "'s twin", 1});
        uint64_t nRevision = 0;
        ASSERT_EQ(kvStore_Put(&nRevision, pKv, ClaimKey(1, pszName).c_str(), strValue.data(),
                              static_cast<int>(strValue.size())),
                  NATS_OK);
    }
    kvStore_Destroy(pKv);
    jsCtx_Destroy(pJs);
    natsConnection_Destroy(pConnection);
    EXPECT_EQ(ClaimNow(*a, "collides", 1).m_result, ClaimResult::Taken);
    // A server finds the viewer key taken and gives its own record back: twice the same answer.
    EXPECT_EQ(ClaimNow(*a, "collides-with-viewer", 0).m_result, ClaimResult::Taken);
    EXPECT_EQ(ClaimNow(*a, "collides-with-viewer", 0).m_result, ClaimResult::Taken);
    EXPECT_TRUE(a->m_events.m_remote.empty());
}

TEST_F(DirectoryTest, KilledNodesNamesAreFreeALeaseAfterItsLastHeartbeat)
{
    CJumpClock clock;
    auto a = StartNode("a");
    auto b = StartNode("b", 1000, &clock);
    ASSERT_EQ(ClaimNow(*a, "k1", 1).m_result, ClaimResult::Granted);
    ASSERT_EQ(ClaimNow(*a, "k2", 0).m_result, ClaimResult::Granted);
    // Many more, purged in batches.
    constexpr int kMany = 300;
    for (int n = 0; n < kMany; ++n)
        ASSERT_EQ(ClaimNow(*a, "many" + std::to_string(n), n % 2).m_result, ClaimResult::Granted);
    ASSERT_TRUE(WaitUntil([&] { return b->m_events.m_remote.size() == 2 + kMany; }));
    // From here on b's clock moves only as the test says: a's last heartbeat is seen at or before
    // this moment, so a lease later a is dead whatever the machine's speed.
    const int64_t nHeld = clock.Hold();
    a.reset(); // killed: nothing released
    EXPECT_EQ(ClaimNow(*b, "k1", 1).m_result, ClaimResult::Taken);
    clock.Set(nHeld + 1000);
    ASSERT_TRUE(WaitUntil([&] { return !b->m_events.m_downNodes.empty(); }));
    EXPECT_EQ(b->m_events.m_downNodes, std::vector<std::string>{"a"});
    EXPECT_TRUE(b->m_events.m_remote.empty());
    // The purges by revision land within one round trip; b's clock did not move again.
    EXPECT_TRUE(WaitUntil([&] { return ClaimNow(*b, "k1", 1).m_result == ClaimResult::Granted; }));
    EXPECT_TRUE(WaitUntil([&] { return ClaimNow(*b, "k2", 0).m_result == ClaimResult::Granted; }));
    for (int n = 0; n < kMany; ++n)
        EXPECT_TRUE(WaitUntil([&] {
            return ClaimNow(*b, "many" + std::to_string(n), 1).m_result == ClaimResult::Granted;
        })) << n;
    EXPECT_EQ((*b)->Metrics().m_nDeadNodesSeen, 1u);
    EXPECT_EQ(b->m_events.m_nProblems, 0);
}

TEST_F(DirectoryTest, KilledNodeOnRealClocksFigure)
{
    // The same on real clocks with a 1000 ms lease: how long until the survivor grants the name.
    // Printed, not asserted.
    auto a = StartNode("a");
    auto b = StartNode("b");
    ASSERT_EQ(ClaimNow(*a, "gone", 1).m_result, ClaimResult::Granted);
    ASSERT_TRUE(WaitUntil([&] { return b->m_events.m_remote.size() == 1; }));
    const auto start = std::chrono::steady_clock::now();
    a.reset();
    ASSERT_TRUE(WaitUntil([&] { return ClaimNow(*b, "gone", 1, 1000).m_result == ClaimResult::Granted; }));
    const auto nMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::cout << "name free " << nMs << " ms after the node was killed (lease 1000 ms)" << std::endl;
    RecordProperty("free_after_kill_ms", static_cast<int>(nMs));
}

TEST_F(DirectoryTest, NatsRestartedKeepsTheClaimsAndStopsAdmittingMeanwhile)
{
    auto a = StartNode("a");
    auto b = StartNode("b");
    const ClaimAnswer held = ClaimNow(*a, "r1", 1);
    ASSERT_EQ(held.m_result, ClaimResult::Granted);
    m_nats.Stop();
    ASSERT_TRUE(WaitUntil([&] { return !(*a)->CanAdmit() && !a->m_events.m_admitting.back(); }));
    EXPECT_EQ(ClaimNow(*a, "r2", 1, 500).m_result, ClaimResult::Unavailable);
    EXPECT_NE((*a)->Metrics().m_natsState, NatsState::Connected);
    ASSERT_TRUE(m_nats.Start()) << m_nats.Error();
    ASSERT_TRUE(WaitUntil([&] { return (*a)->CanAdmit() && (*b)->CanAdmit() && a->m_events.m_admitting.back(); }));
    EXPECT_EQ(ClaimNow(*b, "r1", 1).m_result, ClaimResult::Taken);
    EXPECT_TRUE(b->m_events.HasRemote(1, "r1"));
    // Nobody was found dead for the time NATS was away.
    EXPECT_TRUE(a->m_events.m_downNodes.empty());
    EXPECT_TRUE(b->m_events.m_downNodes.empty());
    EXPECT_TRUE(a->m_events.m_lost.empty());
    (*a)->Release("r1", 1, held.m_nOrder);
    EXPECT_TRUE(WaitUntil([&] { return ClaimNow(*b, "r1", 1).m_result == ClaimResult::Granted; }));
    EXPECT_GE((*a)->Metrics().m_nReconnects, 1u);
}

TEST_F(DirectoryTest, NodeThoughtDeadReassertsItsClaimsOrLosesThemToTheNodeThatTookThem)
{
    CJumpClock clock;
    auto a = StartNode("a");
    auto b = StartNode("b", 1000, &clock);
    ASSERT_EQ(ClaimNow(*a, "keep", 1).m_result, ClaimResult::Granted);
    ASSERT_EQ(ClaimNow(*a, "contest", 0).m_result, ClaimResult::Granted);
    ASSERT_TRUE(WaitUntil([&] { return b->m_events.m_remote.size() == 2; }));
    // b's clock runs ahead by a lease: a, alive, is found dead and its records purged.
    clock.Jump(5000);
    ASSERT_TRUE(WaitUntil([&] { return !b->m_events.m_downNodes.empty(); }));
    const uint64_t nTicket = NextTicket();
    (*b)->Claim(nTicket, "contest", 0, 5000); // races a's re-assertion
    ASSERT_TRUE(WaitUntil([&] { return b->m_events.m_answers.count(nTicket) != 0; }));
    const ClaimResult contest = b->m_events.m_answers[nTicket].front().m_result;
    ASSERT_NE(contest, ClaimResult::Unavailable);
    // a is back, with the name nobody took.
    ASSERT_TRUE(WaitUntil([&] { return b->m_events.m_upNodes.count("a") && b->m_events.HasRemote(1, "keep"); }));
    EXPECT_EQ(ClaimNow(*b, "keep", 1).m_result, ClaimResult::Taken);
    if (contest == ClaimResult::Granted) {
        ASSERT_TRUE(WaitUntil([&] { return a->m_events.m_lost.size() == 1; }));
        EXPECT_EQ(a->m_events.m_lost[0].m_strName, "contest");
        EXPECT_EQ(a->m_events.m_lost[0].m_strNode, "b");
        EXPECT_EQ((*a)->Metrics().m_nLeaseLosses, 1u);
    } else {
        ASSERT_TRUE(WaitUntil([&] { return b->m_events.HasRemote(0, "contest"); }))
            << "b sees " << b->m_events.Describe() << "; a lost " << a->m_events.m_lost.size();
        EXPECT_TRUE(a->m_events.m_lost.empty());
    }
    std::cout << "contested name: " << ResultName(contest) << " on the node that found the other dead" << std::endl;
    EXPECT_EQ(a->m_events.m_nProblems + b->m_events.m_nProblems, 0);
}

TEST_F(DirectoryTest, SecondNodeWithALiveNameIsRefusedAndAStillOneTakenOver)
{
    auto a = StartNode("same");
    ASSERT_EQ(ClaimNow(*a, "left", 1).m_result, ClaimResult::Granted);
    {
        auto twin = MakeNode(Settings("same"));
        const ClusterStart start = (*twin)->Start();
        EXPECT_EQ(start.m_result, ClusterStart::Result::NameInUse) << start.m_strMessage;
    }
    EXPECT_TRUE((*a)->CanAdmit());
    a.reset(); // killed
    // Its heartbeat stands still for a lease: the name is taken over, and the claim left behind
    // under it is given back.
    auto heir = StartNode("same");
    EXPECT_TRUE(WaitUntil([&] { return ClaimNow(*heir, "left", 1).m_result == ClaimResult::Granted; }));
    (*heir)->Leave();
    EXPECT_FALSE((*heir)->CanAdmit());
    // Left in order: the next one with the name starts at once and finds the name free.
    auto next = StartNode("same", 60000);
    EXPECT_EQ(ClaimNow(*next, "left", 1).m_result, ClaimResult::Granted);
}

TEST_F(DirectoryTest, NodeCutOffFromNatsStopsAdmittingAndOnReturnReassertsOrLosesItsNames)
{
    CTcpCut cut(m_nats.Port());
    ASSERT_TRUE(cut.Start());
    ClusterSettings settings = Settings("a");
    settings.m_strUrls = "nats://127.0.0.1:" + std::to_string(cut.Port());
    auto a = MakeNode(settings);
    std::vector<std::string> log;
    (*a)->SetLog([&log](ClusterLogLevel, const std::string& strLine) { log.push_back(strLine); });
    ASSERT_EQ((*a)->Start().m_result, ClusterStart::Result::Started);
    ASSERT_TRUE(WaitUntil([&] { return (*a)->CanAdmit(); }));
    auto b = StartNode("b");
    ASSERT_EQ(ClaimNow(*a, "keep", 1).m_result, ClaimResult::Granted);
    ASSERT_EQ(ClaimNow(*a, "contest", 0).m_result, ClaimResult::Granted);
    ASSERT_TRUE(WaitUntil([&] { return b->m_events.m_remote.size() == 2; }));

    cut.Cut();
    // a: no logins after the grace; b: a is dead after its lease and its names are free.
    ASSERT_TRUE(WaitUntil([&] { return !a->m_events.m_admitting.empty() && !a->m_events.m_admitting.back(); }));
    EXPECT_EQ(ClaimNow(*a, "new", 1, 300).m_result, ClaimResult::Unavailable);
    ASSERT_TRUE(WaitUntil([&] { return !b->m_events.m_downNodes.empty(); }));
    EXPECT_TRUE(b->m_events.m_remote.empty());
    ASSERT_TRUE(WaitUntil([&] { return ClaimNow(*b, "contest", 0).m_result == ClaimResult::Granted; }));
    EXPECT_TRUE(a->m_events.m_lost.empty()); // a cannot know yet
    EXPECT_TRUE(a->m_events.m_downNodes.empty());

    cut.Restore();
    ASSERT_TRUE(WaitUntil([&] { return (*a)->CanAdmit(); }));
    ASSERT_TRUE(WaitUntil([&] { return a->m_events.m_lost.size() == 1; }));
    EXPECT_EQ(a->m_events.m_lost[0].m_strName, "contest");
    EXPECT_EQ(a->m_events.m_lost[0].m_nRole, 0);
    EXPECT_EQ(a->m_events.m_lost[0].m_strNode, "b");
    // The name nobody took is a's again, and b sees a alive.
    ASSERT_TRUE(WaitUntil([&] { return b->m_events.HasRemote(1, "keep") && b->m_events.m_upNodes.count("a"); }));
    EXPECT_EQ(ClaimNow(*b, "keep", 1).m_result, ClaimResult::Taken);
    EXPECT_EQ((*a)->Metrics().m_nLeaseLosses, 1u);
    EXPECT_EQ(a->m_events.m_nProblems + b->m_events.m_nProblems, 0);
    // What the operator reads of it.
    for (const char* pszLine : {"cluster: not admitting logins (cut off from NATS)",
                                "cluster: lost the server name contest to node b while cut off from NATS"})
        EXPECT_NE(std::find(log.begin(), log.end(), pszLine), log.end()) << pszLine;
}

TEST_F(DirectoryTest, NoSecretInWhatAFailedStartSays)
{
    ClusterSettings settings = Settings("a");
    const uint16_t nNobody = CPortHolder().Port(); // listened on and closed again: nobody there
    settings.m_strUrls = "nats://user:hunter2@127.0.0.1:" + std::to_string(nNobody);
    settings.m_nStartTimeoutMs = 500;
    auto a = MakeNode(settings);
    const ClusterStart start = (*a)->Start();
    EXPECT_EQ(start.m_result, ClusterStart::Result::Unreachable);
    EXPECT_EQ(start.m_strMessage.find("hunter2"), std::string::npos) << start.m_strMessage;
    EXPECT_NE(start.m_strMessage.find("127.0.0.1"), std::string::npos) << start.m_strMessage;
    EXPECT_FALSE((*a)->CanAdmit());
}

TEST_F(DirectoryTest, ClaimLatencyFigure)
{
    // One node's claims one after another, with a second node watching: printed, not asserted.
    auto a = StartNode("a");
    auto b = StartNode("b");
    std::vector<double> viewerUs;
    std::vector<double> serverUs;
    for (int n = 0; n < 300; ++n) {
        const int32_t nRole = n % 2;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(ClaimNow(*a, "lat" + std::to_string(n), nRole).m_result, ClaimResult::Granted);
        const double nUs = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        (nRole == 0 ? serverUs : viewerUs).push_back(nUs);
    }
    for (auto* pSamples : {&viewerUs, &serverUs}) {
        std::sort(pSamples->begin(), pSamples->end());
        std::cout << (pSamples == &viewerUs ? "viewer" : "server") << " claim latency p50 "
                  << (*pSamples)[pSamples->size() / 2] << " us, p99 " << (*pSamples)[pSamples->size() * 99 / 100]
                  << " us (" << pSamples->size() << " claims, through the core's event loop)" << std::endl;
    }
    const ClusterMetrics metrics = (*a)->Metrics();
    std::cout << "directory's own mean "
              << metrics.m_nClaimLatencySumUs / std::max<uint64_t>(1, metrics.m_nClaimLatencyCount) << " us"
              << std::endl;
}

TEST_F(DirectoryTest, AClaimTheStoreAnswersLateIsUnavailableAtItsDeadlineAndGivenBack)
{
    CTcpCut cut(m_nats.Port());
    ASSERT_TRUE(cut.Start());
    ClusterSettings settings = Settings("a");
    settings.m_strUrls = "nats://127.0.0.1:" + std::to_string(cut.Port());
    auto a = MakeNode(settings);
    ASSERT_EQ((*a)->Start().m_result, ClusterStart::Result::Started);
    ASSERT_TRUE(WaitUntil([&] { return (*a)->CanAdmit(); }));
    auto b = StartNode("b");

    cut.Pause(); // NATS stalls for a: the create is on its way, unanswered
    const uint64_t nTicket = NextTicket();
    (*a)->Claim(nTicket, "slow", 1, 300);
    // Answered while the store still says nothing.
    ASSERT_TRUE(WaitUntil([&] { return a->m_events.m_answers.count(nTicket) != 0; }));
    EXPECT_EQ(ResultName(a->m_events.m_answers[nTicket].front().m_result), ResultName(ClaimResult::Unavailable));
    cut.Resume(); // the create lands after all: the name must not stay a's
    EXPECT_TRUE(WaitUntil([&] { return ClaimNow(*b, "slow", 1).m_result == ClaimResult::Granted; }));
    EXPECT_EQ(a->m_events.m_answers[nTicket].size(), 1u);
    EXPECT_EQ(b->m_events.m_nProblems, 0);
}

TEST_F(DirectoryTest, ANatsThatAsksForAPasswordGetsItAndAWrongOneIsTold)
{
    m_nats.SetExtraArgs({"--user", "relay", "--pass", "s3cret-pw"});
    ASSERT_TRUE(m_nats.Restart()) << m_nats.Error();
    struct Case {
        const char* m_pszPassword;
        ClusterStart::Result m_result;
    };
    for (const Case& test :
         {Case{"s3cret-pw", ClusterStart::Result::Started}, Case{"wrong-pw", ClusterStart::Result::Unreachable}}) {
        ClusterSettings settings = Settings("a");
        settings.m_strUser = "relay";
        settings.m_strPassword = test.m_pszPassword;
        settings.m_nStartTimeoutMs = 2000;
        auto a = MakeNode(settings);
        const ClusterStart start = (*a)->Start();
        EXPECT_EQ(start.m_result, test.m_result) << test.m_pszPassword << ": " << start.m_strMessage;
        EXPECT_EQ(start.m_strMessage.find(test.m_pszPassword), std::string::npos) << start.m_strMessage;
    }
}
