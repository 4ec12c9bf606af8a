// A connection under a read limit: it is held back (not read) once it has sent its share and goes
// on where it stopped, its frames whole and in order; held back, it can still be ended, released
// or reset by its peer without the thread losing track of it.

#include "NetFixture.h"

namespace {

class RateFixture : public NetFixture {
public:
    void SetUp() override
    {
        // 20 000 bytes at once, then 400 000 a second: the frames below take about half a second.
        m_limits.m_nPeerRateBytesPerS = 400000;
        m_limits.m_nPeerBurstBytes = 20000;
        m_limits.m_nLoginMaxFrameBytes = 1u << 20;
        NetFixture::SetUp();
    }
    // Frames of 20 000 bytes, each with its own bytes, sent at once.
    std::vector<SharedFrame> SendFrames(ConnectionKey nKey, int nFrames)
    {
        std::vector<SharedFrame> frames;
        std::vector<uint8_t> stream;
        for (int i = 0; i < nFrames; ++i) {
            frames.push_back(MakeFrame(20000 - 4, static_cast<uint8_t>(i + 1)));
            stream.insert(stream.end(), frames.back()->begin(), frames.back()->end());
        }
        EXPECT_TRUE(Client(nKey).WriteAll(stream));
        return frames;
    }
};

} // namespace

TEST_F(RateFixture, AConnectionHeldBackGoesOnWhereItStopped)
{
    Connect(1);
    const std::vector<SharedFrame> sent = SendFrames(1, 10);
    ASSERT_TRUE(SpinUntil([&] { return Link(1)->IsHeldBack(); })) << "never held back";
    ASSERT_TRUE(SpinUntil([&] { return m_frames[1].size() == sent.size(); }));
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(*m_frames[1][i], *sent[i]) << "frame " << i;
    EXPECT_TRUE(SpinUntil([&] { return !Link(1)->IsHeldBack(); }));
    EXPECT_GT(Link(1)->HeldBackNs(), 0u);
    EXPECT_GT(m_pHub->Rates().m_nHeldBackNs.load(), 0u);
    EXPECT_EQ(m_events.ClosedCount(1), 0) << "held back is no fault of the peer";
}

TEST_F(RateFixture, AConnectionHeldBackCanBeEndedOrReleased)
{
    for (ConnectionKey nKey : {1, 2}) {
        Connect(nKey);
        SendFrames(nKey, 10);
        ASSERT_TRUE(SpinUntil([&] { return Link(nKey)->IsHeldBack(); }));
    }
    Link(1)->End();
    m_links.erase(2); // released while held back
    m_pHub->Settle();
    EXPECT_EQ(m_pHub->Rates().m_nHeldBackNow.load(), 0u);
    EXPECT_TRUE(Client(1).WaitForEof());
    EXPECT_TRUE(Client(2).WaitForEof());

    // The threads go on: a new connection is read and held back like the first.
    Connect(3);
    const std::vector<SharedFrame> sent = SendFrames(3, 3);
    ASSERT_TRUE(SpinUntil([&] { return m_frames[3].size() == sent.size(); }));
    EXPECT_EQ(*m_frames[3].back(), *sent.back());
}

TEST_F(RateFixture, APeerThatResetsWhileHeldBackIsReportedClosed)
{
    Connect(1);
    SendFrames(1, 10);
    ASSERT_TRUE(SpinUntil([&] { return Link(1)->IsHeldBack(); }));
    Client(1).Reset();
    ASSERT_TRUE(WaitClosed(1));
    EXPECT_EQ(m_pHub->Rates().m_nHeldBackNow.load(), 0u);
}
