// A frame in progress holds what has arrived of it until it completes. It must make progress, and
// the incomplete frames of all connections together stay within one budget: past it, the
// connection with the largest incomplete frame is ended, and no other.

#include "NetFixture.h"
#include "net/NetLog.h"

#include <span>

namespace {

constexpr uint32_t kLargeLimit = 16u * 1024 * 1024;

class FrameLimitsFixture : public NetFixture {
public:
    void SetUp() override
    {
        m_limits.m_nLoginMaxFrameBytes = kLargeLimit;
        m_limits.m_nIoTimeoutMs = 0; // only the limits under test end a connection here
        Configure(m_limits);
        NetFixture::SetUp();
        SetNetWarningSink([this](const std::string& strLine) { m_warnings.push_back(strLine); });
    }
    void TearDown() override
    {
        NetFixture::TearDown();
        SetNetWarningSink(nullptr);
    }
    virtual void Configure(NetLimits& limits) = 0;

    // Sends the first nBytes of a frame of nBodyBytes (prefix included in nBytes).
    void SendStart(ConnectionKey nKey, size_t nBodyBytes, size_t nBytes)
    {
        m_started[nKey] = MakeFrame(nBodyBytes, static_cast<uint8_t>(nKey));
        ASSERT_TRUE(Client(nKey).WriteAll(m_started[nKey]->First().data(), nBytes));
        m_nSent[nKey] = nBytes;
    }
    void SendRest(ConnectionKey nKey)
    {
        const SharedFrame& frame = m_started.at(nKey);
        ASSERT_TRUE(Client(nKey).WriteAll(frame->First().data() + m_nSent[nKey], frame->size() - m_nSent[nKey]));
    }
    bool WaitCounted(ConnectionKey nKey, size_t nBytes)
    {
        return SpinUntil([&] { return Link(nKey)->IncompleteFrameBytes() == nBytes; });
    }
    // The prefix of a frame of nBodyBytes on its own, then nBytes of its body: the frame in
    // progress then holds the room its reader made for those bytes.
    void SendPrefixThenBody(ConnectionKey nKey, size_t nBodyBytes, size_t nBytes)
    {
        SendStart(nKey, nBodyBytes, 4);
        ASSERT_TRUE(WaitCounted(nKey, 4));
        ASSERT_TRUE(Client(nKey).WriteAll(m_started[nKey]->First().data() + 4, nBytes));
        m_nSent[nKey] += nBytes;
        ASSERT_TRUE(WaitCounted(nKey, 4 + nBytes));
        m_pHub->Settle(); // the count of what it holds is in step
    }
    size_t Held(ConnectionKey nKey) { return Link(nKey)->IncompleteFrameHeldBytes(); }

    std::map<ConnectionKey, SharedFrame> m_started;
    std::map<ConnectionKey, size_t> m_nSent;
    std::vector<std::string> m_warnings;
};

// The deadlines run on the test's clock: the thread decides at the time the test set, so a
// frame is late exactly when it is, however busy the machine.
class FrameDeadlineTest : public FrameLimitsFixture {
public:
    void Configure(NetLimits& limits) override
    {
        m_bManualClock = true;
        limits.m_nFrameDeadlineMs = 150;
        limits.m_nMinFrameBytesPerS = 1000;
    }
};

TEST_F(FrameDeadlineTest, AFrameTrickledInBelowTheRateIsEndedAtTheDeadline)
{
    Connect(1);
    SendStart(1, 1u << 20, 4 + 10); // fourteen bytes: due at the rate after 14 ms, long before 150
    ASSERT_TRUE(WaitCounted(1, 14));
    Advance(std::chrono::milliseconds(149));
    EXPECT_EQ(m_events.ClosedCount(1), 0) << "ended before its deadline";
    Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(WaitClosed(1));
    const auto* pClosed = m_events.FindClosed(1);
    ASSERT_NE(pClosed, nullptr);
    ASSERT_TRUE(pClosed->reason.has_value());
    EXPECT_EQ(pClosed->cause, CloseCause::FrameDeadline);
    EXPECT_EQ(*pClosed->reason, "frame not completed in time: 14 bytes in 150 ms");
    EXPECT_TRUE(Client(1).WaitForEof());
}

TEST_F(FrameDeadlineTest, AFrameAheadOfTheRateOutlivesTheDeadlineAndArrives)
{
    Connect(1);
    // 100 004 bytes are due at 1000 bytes a second only after 100 s.
    SendStart(1, 200000, 4 + 100000);
    ASSERT_TRUE(WaitCounted(1, 100004));
    Advance(std::chrono::milliseconds(400));
    EXPECT_EQ(m_events.ClosedCount(1), 0);
    SendRest(1);
    ASSERT_TRUE(SpinUntil([&] { return m_frames[1].size() == 1; }));
    EXPECT_EQ(*m_frames[1][0], *m_started[1]);
    EXPECT_EQ(Link(1)->IncompleteFrameBytes(), 0u);
    // The next frame has a deadline of its own; whole frames between them are no frame in progress.
    Advance(std::chrono::seconds(300));
    EXPECT_EQ(m_events.ClosedCount(1), 0);
}

class FrameBudgetTest : public FrameLimitsFixture {
public:
    void Configure(NetLimits& limits) override
    {
        limits.m_nFrameDeadlineMs = 0;
        limits.m_nMaxIncompleteFrameBytes = 200000;
    }
};

TEST_F(FrameBudgetTest, PastTheBudgetTheLargestIncompleteFrameIsEndedAndNoOther)
{
    for (ConnectionKey nKey : {1, 2, 3})
        Connect(nKey);
    SendPrefixThenBody(1, 1u << 20, 70000);
    SendPrefixThenBody(2, 40000, 30000);
    ASSERT_GT(Held(1), Held(2));
    ASSERT_LT(Held(1) + Held(2), 200000u) << "the test's frames must fit the budget together";
    EXPECT_EQ(m_pHub->FrameBudget().TotalBytes(), Held(1) + Held(2));
    EXPECT_EQ(m_events.m_closed.size(), 0u);

    // The third one tips it over: the first holds the most and goes, however little it sent last.
    SendStart(3, 30000, 4);
    ASSERT_TRUE(WaitCounted(3, 4));
    ASSERT_TRUE(Client(3).WriteAll(m_started[3]->First().data() + 4, 20000));
    m_nSent[3] += 20000;
    ASSERT_TRUE(WaitClosed(1));
    const auto* pClosed = m_events.FindClosed(1);
    ASSERT_TRUE(pClosed && pClosed->reason);
    EXPECT_EQ(pClosed->cause, CloseCause::IncompleteOverBudget);
    EXPECT_NE(pClosed->reason->find("incomplete frames of all peers over 200000 bytes"), std::string::npos)
        << *pClosed->reason;
    ASSERT_TRUE(WaitCounted(3, 20004));
    m_pHub->Settle();
    EXPECT_EQ(m_pHub->FrameBudget().TotalBytes(), Held(2) + Held(3));
    ASSERT_EQ(m_warnings.size(), 1u);
    EXPECT_NE(m_warnings[0].find("connection 1: incomplete frame of 70004 bytes ended"), std::string::npos)
        << m_warnings[0];

    // The others go on and finish their frames, which leave the budget as they complete.
    SendRest(2);
    SendRest(3);
    ASSERT_TRUE(SpinUntil([&] { return m_frames[2].size() == 1 && m_frames[3].size() == 1; }));
    EXPECT_EQ(*m_frames[2][0], *m_started[2]);
    EXPECT_EQ(*m_frames[3][0], *m_started[3]);
    EXPECT_EQ(m_pHub->FrameBudget().TotalBytes(), 0u);
    EXPECT_EQ(m_events.ClosedCount(2) + m_events.ClosedCount(3), 0);
}

// What a frame in progress holds is what counts: its reader makes room before the bytes arrive,
// and two frames whose bytes together are well under the budget can hold more than it.
TEST_F(FrameBudgetTest, AFrameCountsWhatItsBuffersHoldNotOnlyWhatArrived)
{
    Connect(1);
    Connect(2);
    SendPrefixThenBody(1, 1u << 20, 66000);
    const size_t nHeld = Held(1);
    ASSERT_GT(nHeld, 66004u);
    ASSERT_LT(nHeld, 200000u);
    EXPECT_EQ(m_pHub->FrameBudget().TotalBytes(), nHeld);
    // The second holds as much, for a total of bytes received (132 008) under the budget.
    SendStart(2, 1u << 20, 4);
    ASSERT_TRUE(WaitCounted(2, 4));
    ASSERT_TRUE(Client(2).WriteAll(m_started[2]->First().data() + 4, 66000));
    ASSERT_TRUE(SpinUntil([&] { return m_events.ClosedCount(1) + m_events.ClosedCount(2) == 1; }));
    m_pHub->Settle();
    EXPECT_EQ(m_events.ClosedCount(1) + m_events.ClosedCount(2), 1);
    EXPECT_LE(m_pHub->FrameBudget().TotalBytes(), 200000u);
}

class TwoFrameBudgetTest : public FrameBudgetTest {
public:
    void Configure(NetLimits& limits) override
    {
        FrameBudgetTest::Configure(limits);
        limits.m_nMaxIncompleteFrameBytes = 150000; // one frame of 70 000 bytes, not another beside it
    }
};

// The budget is one for all I/O threads: a frame that tips it over on one thread ends the largest
// incomplete frame wherever it is, and only that one.
TEST_F(TwoFrameBudgetTest, TheLargestIncompleteFrameOnAnotherThreadIsEnded)
{
    Connect(1);
    Connect(2);
    ASSERT_NE(Link(1)->ThreadIndex(), Link(2)->ThreadIndex()) << "the test needs two threads";
    SendPrefixThenBody(1, 1u << 20, 70000);
    SpinPending(); // its thread has told the others how much it holds
    SendStart(2, 1u << 20, 4);
    ASSERT_TRUE(WaitCounted(2, 4));
    ASSERT_TRUE(Client(2).WriteAll(m_started[2]->First().data() + 4, 40000));
    ASSERT_TRUE(WaitClosed(1));
    ASSERT_TRUE(WaitCounted(2, 40004));
    m_pHub->Settle();
    EXPECT_EQ(m_events.ClosedCount(2), 0);
    EXPECT_EQ(m_pHub->FrameBudget().TotalBytes(), Held(2));
    ASSERT_EQ(m_warnings.size(), 1u);
    EXPECT_NE(m_warnings[0].find("connection 1: incomplete frame of 70004 bytes ended"), std::string::npos)
        << m_warnings[0];
}

// The threads post to each other (a frame over the budget on one ends the largest on another) and
// wake each other: the hub stops them all before it destroys any, so none is posted to or woken
// after it is gone. Run under ThreadSanitizer and AddressSanitizer, which see a thread that is.
TEST_F(TwoFrameBudgetTest, TheHubStopsWhileItsThreadsPostToEachOther)
{
    for (int nRound = 0; nRound < 8; ++nRound) {
        SCOPED_TRACE(nRound);
        if (!m_pHub) {
            m_pHub = std::make_unique<CIoHub>(m_events, m_limits, kIoThreads);
            m_pListener = std::make_unique<CListenSocket>(m_events, *m_pHub);
            std::string strError;
            ASSERT_TRUE(m_pListener->Listen(0, strError)) << strError;
        }
        std::vector<ConnectionKey> keys;
        for (ConnectionKey nKey = 1; nKey <= 8; ++nKey) {
            Connect(nKey + 100 * static_cast<ConnectionKey>(nRound));
            keys.push_back(nKey + 100 * static_cast<ConnectionKey>(nRound));
        }
        // Every connection grows a frame; each time the budget is passed the largest goes,
        // wherever it is, while the others go on.
        const SharedFrame frame = MakeFrame(1u << 20);
        for (size_t nSent = 0; nSent < 60000; nSent += 6000) {
            for (ConnectionKey nKey : keys)
                Client(nKey).WriteAll(frame->First().data() + nSent, 6000);
        }
        m_links.clear();
        m_pListener.reset();
        m_pHub.reset();
        m_clients.clear();
    }
}

TEST_F(FrameBudgetTest, AConnectionThatEndsGivesItsShareBack)
{
    Connect(1);
    Connect(2);
    SendPrefixThenBody(1, 1u << 20, 70000);
    const size_t nHeld = Held(1);
    Client(1).Close();
    ASSERT_TRUE(WaitClosed(1));
    EXPECT_EQ(m_pHub->FrameBudget().TotalBytes(), 0u);
    // Room for as much again now: a budget that kept the dead share would end this one.
    SendPrefixThenBody(2, 1u << 20, 70000);
    EXPECT_EQ(m_pHub->FrameBudget().TotalBytes(), nHeld);
    m_links.erase(2); // destroyed by the core without a close event
    m_pHub->Settle(); // the connection's thread has let it go
    EXPECT_EQ(m_pHub->FrameBudget().TotalBytes(), 0u);
}

} // namespace
