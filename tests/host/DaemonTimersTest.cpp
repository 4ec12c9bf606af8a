// The factory timers, as an operator gets them: after each accept the next connection waits for
// the 10 s accept pause, and a connection that never logs in is closed 5 s after its greeting.
// The only slow test (about 15 s); the bounds are loose on purpose.

#include "DaemonFixture.h"

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

int MsSince(Clock::time_point start)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

} // namespace

TEST_F(CDaemonTest, FactoryTimersPaceAcceptingAndEndSilentConnections)
{
    ASSERT_NE(StartDaemon({}), 0);
    const auto firstAccept = Clock::now();
    auto pServer = AdmitServer("S"); // admitted, so only the accept pause holds the next one back
    ASSERT_NE(pServer, nullptr);

    CTestPeer second;
    ASSERT_TRUE(second.Connect(kRelayHost, m_nPort, kDaemonWaitMs));
    EXPECT_FALSE(second.ReadWelcome(8000 - MsSince(firstAccept)).has_value())
        << "greeted " << MsSince(firstAccept) << " ms after the first accept";
    EXPECT_EQ(second.LastWait(), WaitResult::TimedOut);
    ASSERT_TRUE(second.ReadWelcome(14000 - MsSince(firstAccept)).has_value())
        << "not greeted within 14 s: " << WaitResultName(second.LastWait());
    const auto greeting = Clock::now();

    // Silent after its greeting: ended at its admission deadline, about 5 s later.
    EXPECT_FALSE(second.Receive(3500).has_value()) << "ended " << MsSince(greeting) << " ms after the greeting";
    EXPECT_EQ(second.LastWait(), WaitResult::TimedOut);
    EXPECT_FALSE(second.Receive(8000 - MsSince(greeting)).has_value());
    EXPECT_EQ(second.LastWait(), WaitResult::Closed) << "still open " << MsSince(greeting) << " ms after the greeting";
}

TEST_F(CDaemonTest, EveryWaitingConnectionIsEndedAtItsOwnDeadline)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50", "--admission-timeout-ms", "300"}), 0);
    // The second is greeted while the first still waits: neither may stay connected for good.
    CTestPeer first;
    CTestPeer second;
    for (CTestPeer* pPeer : {&first, &second}) {
        ASSERT_TRUE(pPeer->Connect(kRelayHost, m_nPort, kDaemonWaitMs));
        ASSERT_TRUE(pPeer->ReadWelcome(kDaemonWaitMs).has_value()) << WaitResultName(pPeer->LastWait());
    }
    ExpectEnded(first, "first waiting connection");
    ExpectEnded(second, "second waiting connection");
    // Accepting resumed after the deadlines.
    EXPECT_NE(AdmitViewer("V"), nullptr);
}

TEST_F(CDaemonTest, PeerLimitHoldsTheNextConnectionUntilSomeoneLeaves)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50", "--max-peers", "2"}), 0);
    auto pServer = AdmitServer("S");
    auto pViewer = AdmitViewer("V");
    ASSERT_NE(pServer, nullptr);
    ASSERT_NE(pViewer, nullptr);

    CTestPeer third;
    ASSERT_TRUE(third.Connect(kRelayHost, m_nPort, kDaemonWaitMs));
    // Ten accept pauses: long enough that a relay ignoring the limit would have greeted it.
    EXPECT_FALSE(third.ReadWelcome(500).has_value()) << "greeted with the table full";
    EXPECT_EQ(third.LastWait(), WaitResult::TimedOut);
    pViewer->Close();
    EXPECT_TRUE(third.ReadWelcome(kDaemonWaitMs).has_value())
        << "not greeted after a departure: " << WaitResultName(third.LastWait());
}
