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
    void TearDown() override { SetNetWarningSink(nullptr); }
    virtual void Configure(NetLimits& limits) = 0;

    // Sends the first nBytes of a frame of nBodyBytes (prefix included in nBytes).
    void SendStart(ConnectionKey nKey, size_t nBodyBytes, size_t nBytes)
    {
        m_started[nKey] = MakeFrame(nBodyBytes, static_cast<uint8_t>(nKey));
        ASSERT_TRUE(Client(nKey).WriteAll(m_started[nKey]->data(), nBytes));
        m_nSent[nKey] = nBytes;
    }
    void SendRest(ConnectionKey nKey)
    {
        const SharedFrame& frame = m_started.at(nKey);
        ASSERT_TRUE(Client(nKey).WriteAll(frame->data() + m_nSent[nKey], frame->size() - m_nSent[nKey]));
    }
    bool WaitCounted(ConnectionKey nKey, size_t nBytes)
    {
        return SpinUntil([&] { return Link(nKey)->IncompleteFrameBytes() == nBytes; });
    }

    std::map<ConnectionKey, SharedFrame> m_started;
    std::map<ConnectionKey, size_t> m_nSent;
    std::vector<std::string> m_warnings;
};

class FrameDeadlineTest : public FrameLimitsFixture {
public:
    void Configure(NetLimits& limits) override
    {
        limits.m_nFrameDeadlineMs = 150;
        limits.m_nMinFrameBytesPerS = 1000;
    }
};

TEST_F(FrameDeadlineTest, AFrameTrickledInBelowTheRateIsEndedAfterTheDeadline)
{
    Connect(1);
    SendStart(1, 1u << 20, 4 + 10); // ten bytes: due at the rate after 14 ms, long before 150
    ASSERT_TRUE(WaitClosed(1));
    const auto* pClosed = m_events.FindClosed(1);
    ASSERT_NE(pClosed, nullptr);
    ASSERT_TRUE(pClosed->reason.has_value());
    EXPECT_NE(pClosed->reason->find("frame not completed in time"), std::string::npos) << *pClosed->reason;
    EXPECT_TRUE(Client(1).WaitForEof());
}

TEST_F(FrameDeadlineTest, AFrameAheadOfTheRateOutlivesTheDeadlineAndArrives)
{
    Connect(1);
    // 100 004 bytes are due at 1000 bytes a second only after 100 s.
    SendStart(1, 200000, 4 + 100000);
    ASSERT_TRUE(WaitCounted(1, 100004));
    EXPECT_FALSE(SpinUntil([&] { return m_events.ClosedCount(1) > 0; }, 400));
    SendRest(1);
    ASSERT_TRUE(SpinUntil([&] { return m_frames[1].size() == 1; }));
    EXPECT_EQ(*m_frames[1][0], *m_started[1]);
    EXPECT_EQ(Link(1)->IncompleteFrameBytes(), 0u);
    // The next frame has a deadline of its own; whole frames between them are no frame in progress.
    EXPECT_FALSE(SpinUntil([&] { return m_events.ClosedCount(1) > 0; }, 300));
}

class FrameBudgetTest : public FrameLimitsFixture {
public:
    void Configure(NetLimits& limits) override
    {
        limits.m_nFrameDeadlineMs = 0;
        limits.m_nMaxIncompleteFrameBytes = 100000;
    }
};

TEST_F(FrameBudgetTest, PastTheBudgetTheLargestIncompleteFrameIsEndedAndNoOther)
{
    for (ConnectionKey nKey : {1, 2, 3})
        Connect(nKey);
    SendStart(1, 1u << 20, 60000);
    ASSERT_TRUE(WaitCounted(1, 60000));
    SendStart(2, 40000, 30000);
    ASSERT_TRUE(WaitCounted(2, 30000));
    EXPECT_EQ(m_pListener->FrameBudget().TotalBytes(), 90000u);
    EXPECT_EQ(m_events.m_closed.size(), 0u);

    // The third one tips it over: the first holds the most and goes, however little it sent last.
    SendStart(3, 30000, 20000);
    ASSERT_TRUE(WaitClosed(1));
    const auto* pClosed = m_events.FindClosed(1);
    ASSERT_TRUE(pClosed && pClosed->reason);
    EXPECT_NE(pClosed->reason->find("incomplete frames of all peers over 100000 bytes"), std::string::npos)
        << *pClosed->reason;
    ASSERT_TRUE(WaitCounted(3, 20000));
    EXPECT_EQ(m_pListener->FrameBudget().TotalBytes(), 50000u);
    ASSERT_EQ(m_warnings.size(), 1u);
    EXPECT_NE(m_warnings[0].find("connection 1: incomplete frame of 60000 bytes ended"), std::string::npos)
        << m_warnings[0];

    // The others go on and finish their frames, which leave the budget as they complete.
    SendRest(2);
    SendRest(3);
    ASSERT_TRUE(SpinUntil([&] { return m_frames[2].size() == 1 && m_frames[3].size() == 1; }));
    EXPECT_EQ(*m_frames[2][0], *m_started[2]);
    EXPECT_EQ(*m_frames[3][0], *m_started[3]);
    EXPECT_EQ(m_pListener->FrameBudget().TotalBytes(), 0u);
    EXPECT_EQ(m_events.ClosedCount(2) + m_events.ClosedCount(3), 0);
}

TEST_F(FrameBudgetTest, AConnectionThatEndsGivesItsShareBack)
{
    Connect(1);
    Connect(2);
    SendStart(1, 1u << 20, 70000);
    ASSERT_TRUE(WaitCounted(1, 70000));
    Client(1).Close();
    ASSERT_TRUE(WaitClosed(1));
    EXPECT_EQ(m_pListener->FrameBudget().TotalBytes(), 0u);
    // Room for another 70 000 now: a budget that kept the dead share would end this one.
    SendStart(2, 1u << 20, 70000);
    ASSERT_TRUE(WaitCounted(2, 70000));
    m_links.erase(2); // destroyed by the core without a close event
    EXPECT_EQ(m_pListener->FrameBudget().TotalBytes(), 0u);
}

} // namespace
