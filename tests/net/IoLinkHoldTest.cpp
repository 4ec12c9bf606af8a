// A connection the core holds: not read while held, on where it stopped once released (what the
// kernel kept in the meantime included), with the time held counted against none of its limits.
#include "NetFixture.h"

namespace {

constexpr uint32_t kLargeLimit = 1u << 20;

class IoLinkHoldTest : public NetFixture {
public:
    void SetUp() override
    {
        m_bManualClock = true; // the hold outlasts the limits exactly when the test says
        m_limits.m_nIoTimeoutMs = 100;
        m_limits.m_nFrameDeadlineMs = 150;
        NetFixture::SetUp();
    }
};

TEST_F(IoLinkHoldTest, AHeldConnectionIsNotReadAndGoesOnWholeAndInOrder)
{
    Connect(1)->Admit(kLargeLimit);
    const std::vector<SharedFrame> sent = {MakeFrame(1000, 1), MakeFrame(30000, 2), MakeFrame(10, 3)};
    const std::vector<uint8_t> stream = Concatenate(sent);
    // The first frame and half the second before the hold: the hold comes in the middle of a frame.
    const size_t nBefore = sent[0]->size() + sent[1]->size() / 2;
    ASSERT_TRUE(Client(1).WriteAll(stream.data(), nBefore));
    ASSERT_TRUE(
        SpinUntil([&] { return m_frames[1].size() == 1 && Link(1)->IncompleteFrameBytes() == sent[1]->size() / 2; }));

    Link(1)->HoldReading(true);
    m_pHub->Settle();
    ASSERT_TRUE(Client(1).WriteAll(stream.data() + nBefore, stream.size() - nBefore));
    for (int i = 0; i < 3; ++i)
        m_pHub->Settle(); // passes of the thread in which an open connection would have been read
    EXPECT_EQ(m_frames[1].size(), 1u) << "read while held";
    EXPECT_EQ(Link(1)->IncompleteFrameBytes(), sent[1]->size() / 2) << "read while held";
    // Held far past the I/O timeout and the frame deadline: the time is the relay's, not the peer's.
    Advance(std::chrono::seconds(2));
    EXPECT_EQ(m_events.ClosedCount(1), 0) << "ended for the time it was held";

    Link(1)->HoldReading(false);
    ASSERT_TRUE(SpinUntil([&] { return m_frames[1].size() >= sent.size(); }));
    ASSERT_EQ(m_frames[1].size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(*m_frames[1][i], *sent[i]) << "frame " << i;
    EXPECT_EQ(m_events.ClosedCount(1), 0);
}

TEST_F(IoLinkHoldTest, APeerThatLeavesWhileHeldIsSeenOnceReleased)
{
    Connect(1)->Admit(kLargeLimit);
    Link(1)->HoldReading(true);
    m_pHub->Settle();
    const SharedFrame last = MakeFrame(100, 7);
    ASSERT_TRUE(Client(1).WriteAll(*last));
    m_clients.erase(1);
    m_pHub->Settle();
    Link(1)->HoldReading(false);
    ASSERT_TRUE(WaitClosed(1));
    ASSERT_EQ(m_frames[1].size(), 1u) << "what it sent before it left was lost";
    EXPECT_EQ(*m_frames[1][0], *last);
}

} // namespace
