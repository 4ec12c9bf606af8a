// How queued frames reach peers, and what ends a peer that does not keep up.
#include "NetFixture.h"

namespace {

class IoLinkSendTest : public NetFixture {};

// One frame queued to several peers is shared; each must still receive all of it intact, even
// when it is far larger than the socket buffers and the peers read slowly.
TEST_F(IoLinkSendTest, SharedFrameArrivesIntactAtEveryPeer)
{
    constexpr int kPeers = 3;
    for (ConnectionKey nKey = 1; nKey <= kPeers; ++nKey)
        Connect(nKey);
    SharedFrame big = MakeFrame(8u << 20, 9);
    SharedFrame small = MakeFrame(17, 4);
    for (ConnectionKey nKey = 1; nKey <= kPeers; ++nKey) {
        Link(nKey)->SendFrame(big);
        Link(nKey)->SendFrame(small);
    }
    EXPECT_GT(big.use_count(), 1) << "queued by reference, not copied";
    std::vector<uint8_t> expected = Concatenate({big, small});
    ASSERT_TRUE(SpinUntil(
        [&] {
            bool bAll = true;
            for (ConnectionKey nKey = 1; nKey <= kPeers; ++nKey) {
                Client(nKey).ReadSome(64 * 1024);
                bAll = bAll && Client(nKey).m_received.size() >= expected.size();
            }
            return bAll;
        },
        30000));
    for (ConnectionKey nKey = 1; nKey <= kPeers; ++nKey) {
        SCOPED_TRACE(nKey);
        EXPECT_TRUE(Client(nKey).m_received == expected);
        EXPECT_EQ(Link(nKey)->QueuedBytes(), 0u);
    }
    EXPECT_TRUE(m_events.m_closed.empty());
}

// A frame in pieces goes out piece by piece; a write the socket takes only part of may end inside
// any piece, and the next write must go on from exactly there, with frames before and after it in
// order. The peer reads a little at a time through a small receive buffer, so most writes are cut.
TEST_F(IoLinkSendTest, AFrameInPiecesArrivesWholeThroughPartialWrites)
{
    struct Row {
        const char* pszCase;
        size_t nBody;
        std::vector<size_t> pieces;
    };
    const Row rows[] = {
        {"an empty first piece, then a prefix split from its body", 300000, {0, 2, 2, 65536, 131072}},
        {"more pieces than one write takes", 200000, std::vector<size_t>(150, 997)},
        {"one-byte pieces", 3000, std::vector<size_t>(2000, 1)},
        {"pieces as the reader makes them", 1u << 20, {65540, 65536, 131072, 262144}},
    };
    ConnectionKey nKey = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszCase);
        Connect(++nKey);
        FixReceiveBuffer(nKey, 16 * 1024);
        const SharedFrame before = MakeFrame(10, 1);
        const SharedFrame chain = InPieces(MakeFrame(row.nBody, static_cast<uint8_t>(nKey)), row.pieces);
        const SharedFrame after = MakeFrame(20, 2);
        ASSERT_GT(chain->PieceCount(), 1u);
        Link(nKey)->SendFrame(before);
        Link(nKey)->SendFrame(chain);
        Link(nKey)->SendFrame(chain);
        Link(nKey)->SendFrame(after);
        const std::vector<uint8_t> expected = Concatenate({before, chain, chain, after});
        ASSERT_TRUE(SpinUntil(
            [&] {
                Client(nKey).ReadSome(8192);
                return Client(nKey).m_received.size() >= expected.size();
            },
            30000));
        EXPECT_TRUE(Client(nKey).m_received == expected);
        EXPECT_EQ(Link(nKey)->QueuedBytes(), 0u);
    }
    EXPECT_TRUE(m_events.m_closed.empty());
}

// SIGPIPE keeps its default action here, which ends the process: a write that raised it would
// kill the whole test binary. The writes run without the event loop, so no read reports the
// peer's departure first.
TEST_F(IoLinkSendTest, WritingToAPeerThatHasGoneFailsTheConnectionOnly)
{
    struct Row {
        const char* pszFault;
        bool bReset;
    };
    const Row rows[] = {{"write after the peer closed raises SIGPIPE", false},
                        {"write after the peer reset raises SIGPIPE", true}};
    ConnectionKey nKey = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        CIoLink* pSocket = Connect(++nKey);
        if (row.bReset)
            Client(nKey).Reset();
        else
            Client(nKey).Close();
        // Frames go out from the event loop; keep queueing until the loop has found the peer gone.
        for (int i = 0; i < 100 && m_events.ClosedCount(nKey) == 0; ++i) {
            pSocket->SendFrame(MakeFrame(100));
            EXPECT_EQ(m_events.ClosedCount(nKey), 0) << "not reported inside SendFrame";
            SpinPending();
        }
        ASSERT_TRUE(WaitClosed(nKey));
        SpinPending();
        EXPECT_FALSE(pSocket->IsOpen());
        EXPECT_EQ(m_events.ClosedCount(nKey), 1);
    }
}

TEST_F(IoLinkSendTest, EndReportsNothing)
{
    CIoLink* pSocket = Connect(1);
    pSocket->SendFrame(MakeFrame(16u << 20)); // frames still queued are dropped
    pSocket->End();
    EXPECT_FALSE(pSocket->IsOpen());
    EXPECT_EQ(pSocket->QueuedBytes(), 0u);
    pSocket->SendFrame(MakeFrame(10)); // ignored once ended
    pSocket->End();
    ASSERT_TRUE(Client(1).WaitForEof());
    SpinPending();
    EXPECT_TRUE(m_events.m_closed.empty());
}

class QueueLimitTest : public NetFixture {
protected:
    QueueLimitTest() { m_limits.m_nMaxQueueBytes = 4u << 20; }
};

// A peer that stops reading is ended once its backlog passes the limit; one that reads keeps
// receiving everything meanwhile.
TEST_F(QueueLimitTest, StalledPeerIsEndedWhileAnotherKeepsFlowing)
{
    CIoLink* pStalled = Connect(1);
    CIoLink* pReader = Connect(2);
    constexpr int kFrames = 220;
    SharedFrame frame = MakeFrame(1u << 20, 3);
    for (int i = 0; i < kFrames; ++i) {
        pStalled->SendFrame(frame);
        pReader->SendFrame(frame);
        // The reader reads, just not infinitely fast: wait until its own backlog is small.
        ASSERT_TRUE(SpinUntil([&] {
            Client(2).SinkRepeated(*frame);
            return pReader->QueuedBytes() < (2u << 20);
        }));
    }
    ASSERT_TRUE(WaitClosed(1));
    EXPECT_EQ(m_events.ClosedCount(1), 1);
    ASSERT_TRUE(m_events.FindClosed(1)->reason.has_value());
    EXPECT_EQ(*m_events.FindClosed(1)->reason, "output queue over limit");
    EXPECT_FALSE(pStalled->IsOpen());
    EXPECT_EQ(pStalled->QueuedBytes(), 0u) << "the backlog is freed with the connection";
    // What the stalled peer never took is counted as dropped: at most the frames it was sent, and
    // at least the backlog that passed the limit but for the frame that did.
    ASSERT_TRUE(SpinUntil([&] { return m_pHub->DroppedFrames() > 0; }));
    EXPECT_LE(m_pHub->DroppedFrames(), static_cast<uint64_t>(kFrames));
    EXPECT_GE(m_pHub->DroppedBytes(), m_limits.m_nMaxQueueBytes - frame->size()) << "a backlog past the limit went";
    EXPECT_LE(m_pHub->DroppedBytes(), m_pHub->DroppedFrames() * frame->size());

    ASSERT_TRUE(SpinUntil([&] {
        Client(2).SinkRepeated(*frame);
        return Client(2).m_nSunk >= kFrames * frame->size();
    }));
    EXPECT_EQ(Client(2).m_nSunk, kFrames * frame->size());
    EXPECT_TRUE(Client(2).m_bIntact);
    EXPECT_EQ(m_events.ClosedCount(2), 0);
}

// A failure found inside SendFrame is reported later; the core ending the link first cancels it.
TEST_F(QueueLimitTest, EndBeforeAQueueFailureIsReportedCancelsTheReport)
{
    CIoLink* pSocket = Connect(1);
    pSocket->SendFrame(MakeFrame(32u << 20));
    EXPECT_FALSE(pSocket->IsOpen()) << "closed at once to free the backlog";
    EXPECT_TRUE(m_events.m_closed.empty()) << "not reported inside the core's call";
    pSocket->End();
    ASSERT_TRUE(Client(1).WaitForEof());
    SpinPending();
    EXPECT_TRUE(m_events.m_closed.empty());
}

// A reload may lower the cap: the next frame past it ends the peer, as if the cap had always been so.
TEST_F(QueueLimitTest, ALowerCapFromAReloadHoldsForTheNextFrame)
{
    CIoLink* pSocket = Connect(1);
    NetLimits lower = m_limits;
    lower.m_nMaxQueueBytes = 1u << 20;
    m_pHub->SetLiveLimits(lower);
    pSocket->SendFrame(MakeFrame(2u << 20));
    EXPECT_FALSE(pSocket->IsOpen()) << "the old cap of 4 MiB still held";
    ASSERT_TRUE(WaitClosed(1));
    EXPECT_EQ(*m_events.FindClosed(1)->reason, "output queue over limit");
}

// On the test's clock: a peer is ended when it has owed progress for the timeout, not before.
class IoTimeoutTest : public NetFixture {
protected:
    IoTimeoutTest()
    {
        m_bManualClock = true;
        m_limits.m_nIoTimeoutMs = 200;
    }
};

TEST_F(IoTimeoutTest, PeerThatStopsMidFrameOrStopsReadingIsEnded)
{
    CIoLink* pIdle = Connect(1);     // between frames, owes nothing: stays
    CIoLink* pMidFrame = Connect(2); // sent half a frame
    CIoLink* pNotReading = Connect(3);
    FixReceiveBuffer(3);
    (void)pIdle;
    (void)pMidFrame;
    std::vector<uint8_t> half(MakeFrame(1000)->Bytes());
    half.resize(300);
    ASSERT_TRUE(Client(2).WriteAll(half));
    pNotReading->SendFrame(MakeFrame(32u << 20)); // far more than the socket buffers hold
    ASSERT_TRUE(SpinUntil([&] { return pMidFrame->IncompleteFrameBytes() == 300; }));
    // Until the socket is full the thread still writes, and each write is progress.
    size_t nQueued = 0;
    ASSERT_TRUE(SpinUntil([&] {
        const size_t nBefore = nQueued;
        m_pHub->Settle();
        nQueued = pNotReading->QueuedBytes();
        return nQueued == nBefore;
    }));

    Advance(std::chrono::milliseconds(199));
    EXPECT_TRUE(m_events.m_closed.empty()) << "ended before the timeout";
    Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(SpinUntil([&] { return m_events.ClosedCount(2) > 0 && m_events.ClosedCount(3) > 0; }));
    for (ConnectionKey nKey : {2, 3}) {
        SCOPED_TRACE(nKey);
        ASSERT_TRUE(m_events.FindClosed(nKey)->reason.has_value());
        EXPECT_EQ(*m_events.FindClosed(nKey)->reason, "I/O timeout");
        EXPECT_EQ(m_events.FindClosed(nKey)->cause, CloseCause::IoTimeout);
        EXPECT_EQ(m_events.ClosedCount(nKey), 1);
    }
    EXPECT_EQ(m_events.ClosedCount(1), 0);
    EXPECT_TRUE(pIdle->IsOpen());
}

class IoTimeoutReloadTest : public NetFixture {
protected:
    IoTimeoutReloadTest()
    {
        m_bManualClock = true;
        m_limits.m_nIoTimeoutMs = 0; // never
        m_limits.m_nFrameDeadlineMs = 0;
    }
};

// A reload that gives the I/O timeout reaches the threads: a peer already stuck mid-frame, which
// no timeout watched, is ended by the new one.
TEST_F(IoTimeoutReloadTest, ATimeoutFromAReloadEndsAPeerAlreadyStuck)
{
    CIoLink* pMidFrame = Connect(1);
    (void)pMidFrame;
    std::vector<uint8_t> half(MakeFrame(1000)->Bytes());
    half.resize(300);
    ASSERT_TRUE(Client(1).WriteAll(half));
    m_pHub->Settle();
    EXPECT_EQ(m_events.ClosedCount(1), 0);

    NetLimits reloaded = m_limits;
    reloaded.m_nIoTimeoutMs = 200;
    m_pHub->SetLiveLimits(reloaded);
    m_pHub->Settle();
    Advance(std::chrono::milliseconds(199));
    EXPECT_EQ(m_events.ClosedCount(1), 0) << "ended before the new timeout";
    Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(SpinUntil([&] { return m_events.ClosedCount(1) > 0; }));
    ASSERT_TRUE(m_events.FindClosed(1)->reason.has_value());
    EXPECT_EQ(*m_events.FindClosed(1)->reason, "I/O timeout");
}

} // namespace
