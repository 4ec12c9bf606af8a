// Accepting one connection at a time, and the limit on admitted peers.

#include "RelayHarness.h"

#include <algorithm>
#include <set>

class CPacingTest : public CRelayTest {};

TEST_F(CPacingTest, SecondConnectionWaitsForTheAcceptTimer)
{
    const ConnectionKey nFirst = Connect();
    Deliver(nFirst, LoginPacket("S", kServer));
    EXPECT_FALSE(m_listener.m_bAccepting) << "a successful login must not resume accepting";
    EXPECT_EQ(m_timers.Interval(CRelayCore::kAcceptTimer), 10000);

    Fire(CRelayCore::kAcceptTimer);
    EXPECT_TRUE(m_listener.m_bAccepting);
    EXPECT_FALSE(m_timers.IsSet(CRelayCore::kAcceptTimer)) << "the accept timer is one-shot";
    Connect();
    EXPECT_FALSE(m_listener.m_bAccepting);
}

TEST_F(CPacingTest, AdmissionDeadlineEndsTheConnectionAndResumesAccepting)
{
    const ConnectionKey nKey = Connect();
    Fire(Deadline(nKey));

    EXPECT_TRUE(Link(nKey).m_bEnded);
    EXPECT_TRUE(Link(nKey).m_bDestroyed);
    EXPECT_EQ(m_pCore->PendingCount(), 0u);
    EXPECT_FALSE(m_timers.IsSet(Deadline(nKey)));
    EXPECT_EQ(m_timers.Interval(CRelayCore::kAcceptTimer), 0);
    EXPECT_TRUE(Logged("no login within 5000 ms"));
    Fire(CRelayCore::kAcceptTimer);
    EXPECT_TRUE(m_listener.m_bAccepting);
}

TEST_F(CPacingTest, TimersThatAreNotOursChangeNothing)
{
    const ConnectionKey nServer = Admit("S", kServer);
    m_timers.SetTimer(1, 5000);
    const auto running = m_timers.m_running;
    m_pCore->OnTimer(1);
    m_pCore->OnTimer(Deadline(nServer)); // the deadline of an admitted peer is over
    m_pCore->OnTimer(TimerId{1000});
    EXPECT_EQ(m_timers.m_running, running);
    EXPECT_TRUE(InTable(nServer));
    EXPECT_FALSE(Link(nServer).m_bEnded);
}

TEST_F(CPacingTest, AcceptingResumesOnlyBelowThePeerLimit)
{
    struct Row {
        const char* pszFault;
        int nLimit;
        int nPeers;
        bool bResumes;
    };
    const Row rows[] = {
        {"threshold one too high", 64, 63, true},          {"threshold one too low", 64, 64, false},
        {"a login past the limit resumes", 64, 65, false}, {"limit setting ignored, below", 3, 2, true},
        {"limit setting ignored, at", 3, 3, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        RelayLimits limits;
        limits.m_nMaxPeers = row.nLimit;
        Reset(limits);
        // All connections arrive before any logs in (the table is empty, so accepting resumes each
        // time); then they all log in, and the last accept's timer decides.
        std::vector<ConnectionKey> keys;
        for (int i = 0; i < row.nPeers; ++i) {
            if (i > 0)
                Fire(CRelayCore::kAcceptTimer);
            keys.push_back(Connect());
        }
        for (int i = 0; i < row.nPeers; ++i)
            Deliver(keys[static_cast<size_t>(i)], LoginPacket("v" + std::to_string(i), kViewer));
        // Logins past the limit are refused: the table holds at most the limit.
        ASSERT_EQ(m_pCore->Peers().size(), static_cast<size_t>(std::min(row.nPeers, row.nLimit)));

        Fire(CRelayCore::kAcceptTimer);
        EXPECT_EQ(m_listener.m_bAccepting, row.bResumes);
        EXPECT_FALSE(m_timers.IsSet(CRelayCore::kAcceptTimer)) << "stopped in any case";
        if (!row.bResumes) {
            // Only a departure brings room, and with it the accept timer.
            m_pCore->OnClosed(keys.back(), nullptr);
            m_pCore->OnClosed(keys.front(), nullptr);
            Fire(CRelayCore::kAcceptTimer);
            EXPECT_TRUE(m_listener.m_bAccepting);
        }
    }
}

TEST_F(CPacingTest, DeadlineTimersAreUsedAgain)
{
    // Every connection ever accepted must not leave a timer of its own behind.
    std::set<TimerId> used;
    for (int i = 0; i < 50; ++i) {
        const ConnectionKey nKey = Connect();
        used.insert(Deadline(nKey));
        if (i % 2 == 0)
            Fire(Deadline(nKey));
        else
            Deliver(nKey, LoginPacket("v" + std::to_string(i), kViewer));
        Fire(CRelayCore::kAcceptTimer);
    }
    EXPECT_EQ(used.size(), 1u);
    EXPECT_EQ(m_pCore->AdmissionTimerOf(1), 0u) << "an ended connection still has a deadline";
}

TEST_F(CPacingTest, TimeoutSettingsAreUsed)
{
    RelayLimits limits;
    limits.m_nAdmissionTimeoutMs = 250;
    limits.m_nAcceptPauseMs = 40;
    Reset(limits);
    const ConnectionKey nKey = Connect();
    EXPECT_EQ(m_timers.Interval(Deadline(nKey)), 250);
    EXPECT_EQ(m_timers.Interval(CRelayCore::kAcceptTimer), 40);
}

TEST_F(CPacingTest, LoginsPastThePeerLimitAreRefused)
{
    // With no accept pause, connections can all be waiting before the table fills.
    RelayLimits limits;
    limits.m_nMaxPeers = 4;
    limits.m_nAcceptPauseMs = 0;
    Reset(limits);
    std::vector<ConnectionKey> keys;
    for (int i = 0; i < 20; ++i) {
        keys.push_back(Connect());
        Fire(CRelayCore::kAcceptTimer);
    }
    for (size_t i = 0; i < keys.size(); ++i)
        Deliver(keys[i], LoginPacket("p" + std::to_string(i), i % 2 == 0 ? kServer : kViewer));

    EXPECT_EQ(m_pCore->Peers().size(), 4u);
    EXPECT_EQ(m_pCore->PendingCount(), 0u);
    for (size_t i = 4; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(Link(keys[i]).m_bEnded);
        EXPECT_EQ(Sent(keys[i]).size(), 1u) << "a peer refused for a full table is told nothing past its greeting";
    }
    EXPECT_EQ(m_console.m_lines.size(), 2u);
    EXPECT_EQ(m_presence.m_written.size(), 4u);
    EXPECT_TRUE(Logged("the relay is full (4 peers)"));

    // A departure makes room for exactly one more.
    m_pCore->OnClosed(keys[0], nullptr);
    Fire(CRelayCore::kAcceptTimer);
    const ConnectionKey nLate = Connect();
    Deliver(nLate, LoginPacket("late", kServer));
    EXPECT_TRUE(InTable(nLate));
    EXPECT_EQ(m_pCore->Peers().size(), 4u);
}
