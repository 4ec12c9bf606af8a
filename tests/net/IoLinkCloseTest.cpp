// A connection the relay ends while a frame to it is partly written: the peer cannot tell a cut
// frame from a stream cut short, so the frame goes out whole before a clean end, or the
// connection is reset. Frames not yet begun are dropped, as ever.

#include "NetFixture.h"
#include "net/MemoryReturn.h"
#include "net/NetLog.h"

#include <sys/socket.h>

#include <cerrno>
#include <functional>

namespace {

class IoLinkCloseTest : public NetFixture {
public:
    void SetUp() override
    {
        m_bManualClock = true; // the bound on finishing a frame passes when the test says
        NetFixture::SetUp();
    }

    // Queues a frame far larger than the sockets hold, and another behind it, for a peer that does
    // not read, and waits until the first is partly written and the socket is full.
    void StallInTheMiddleOfAFrame(ConnectionKey nKey)
    {
        Connect(nKey);
        FixReceiveBuffer(nKey);
        m_frame = MakeFrame(32u << 20, 7);
        Link(nKey)->SendFrame(m_frame);
        Link(nKey)->SendFrame(MakeFrame(1000, 8));
        size_t nQueued = 0;
        ASSERT_TRUE(SpinUntil([&] {
            const size_t nBefore = nQueued;
            m_pHub->Settle();
            nQueued = Link(nKey)->QueuedBytes();
            return nQueued == nBefore;
        }));
        ASSERT_LT(nQueued, m_frame->size() + 1004) << "nothing was written";
        ASSERT_GT(nQueued, 1004u) << "the frame went out whole before the end";
    }

    SharedFrame m_frame;
};

struct EndRow {
    const char* pszHow;
    std::function<void(IoLinkCloseTest&, ConnectionKey)> end;
};

const EndRow kEnds[] = {
    {"the core ends the link", [](IoLinkCloseTest& test, ConnectionKey nKey) { test.Link(nKey)->End(); }},
    {"the core lets the link go", [](IoLinkCloseTest& test, ConnectionKey nKey) { test.m_links.erase(nKey); }},
};

TEST_F(IoLinkCloseTest, AFramePartlyWrittenGoesOutWholeBeforeACleanEnd)
{
    ConnectionKey nKey = 1;
    for (const EndRow& row : kEnds) {
        SCOPED_TRACE(row.pszHow);
        StallInTheMiddleOfAFrame(nKey);
        row.end(*this, nKey);
        m_pHub->Settle();
        // The peer reads again: the whole frame, then the end; the frame behind it never begun.
        ASSERT_TRUE(Client(nKey).WaitForEof());
        EXPECT_EQ(Client(nKey).m_nError, 0) << "reset although the frame could go out";
        EXPECT_EQ(Client(nKey).m_received, *m_frame);
        ++nKey;
    }
}

TEST_F(IoLinkCloseTest, AFrameThatCannotBeFinishedInTimeEndsWithAReset)
{
    ConnectionKey nKey = 1;
    for (const EndRow& row : kEnds) {
        SCOPED_TRACE(row.pszHow);
        StallInTheMiddleOfAFrame(nKey);
        row.end(*this, nKey);
        m_pHub->Settle(); // the bound starts at the test's time
        // It takes a little now and then, never enough for the rest.
        CTestClient& client = Client(nKey);
        const int nStepMs = m_limits.m_nFinishFrameMs / 8;
        for (int nMs = 0; nMs + nStepMs < m_limits.m_nFinishFrameMs; nMs += nStepMs) {
            // A megabyte a step: the relay writes again within the step, and a step is an eighth
            // of the bound.
            const size_t nTarget = client.m_received.size() + (1u << 20);
            ASSERT_TRUE(SpinUntil([&] {
                client.ReadSome(64u << 10);
                m_pHub->Settle();
                return client.m_received.size() >= nTarget;
            }));
            Advance(std::chrono::milliseconds(nStepMs));
            ASSERT_FALSE(client.m_bEof) << "reset before the bound, at " << nMs + nStepMs << " ms";
        }
        Advance(std::chrono::milliseconds(m_limits.m_nFinishFrameMs));
        ASSERT_TRUE(client.WaitForEof());
        EXPECT_EQ(client.m_nError, ECONNRESET);
        EXPECT_LT(client.m_received.size(), m_frame->size());
        ++nKey;
    }
}

// A peer that takes nothing more is reset a quarter of the bound after its last byte, long
// before the bound: a stop waits no longer for it. (What its kernel still takes after the end is
// progress too, so the test only looks at when the frame is cut.)
TEST_F(IoLinkCloseTest, APeerThatTakesNothingIsResetSooner)
{
    StallInTheMiddleOfAFrame(1);
    Link(1)->End();
    m_pHub->Settle();
    EXPECT_EQ(m_pHub->DroppedFrames(), 1u) << "the frame not begun goes at once";
    const int nStepMs = m_limits.m_nFinishFrameMs / 20;
    for (int nMs = 0; nMs < m_limits.m_nFinishFrameMs - nStepMs && m_pHub->DroppedFrames() == 1; nMs += nStepMs)
        Advance(std::chrono::milliseconds(nStepMs));
    EXPECT_EQ(m_pHub->DroppedFrames(), 2u) << "the frame begun was not cut before the bound";
    ASSERT_TRUE(Client(1).WaitForEof());
    EXPECT_EQ(Client(1).m_nError, ECONNRESET);
}

// A frame that has not begun is not finished: the end is clean at once.
TEST_F(IoLinkCloseTest, NothingPartlyWrittenEndsCleanlyAtOnce)
{
    CIoLink* pLink = Connect(1);
    pLink->SendFrame(MakeFrame(100));
    ASSERT_TRUE(Client(1).ReadUntil(104));
    pLink->End();
    ASSERT_TRUE(Client(1).WaitForEof());
    EXPECT_EQ(Client(1).m_nError, 0);
}

} // namespace

namespace {

// Every peer's queue is under its own limit, but together they are over the bound on all queued
// output: the peer with the largest queue is ended, and only it.
class TotalQueueTest : public NetFixture {
public:
    static constexpr size_t kMaxTotal = 48u << 20;

    void SetUp() override
    {
        m_limits.m_nMaxTotalQueueBytes = kMaxTotal;
        m_limits.m_nFinishFrameMs = 50; // the peers never read: what is left at the end is reset soon
        NetFixture::SetUp();
        SetNetWarningSink([this](const std::string& strLine) { m_warnings.push_back(strLine); });
    }
    void TearDown() override
    {
        NetFixture::TearDown();
        SetNetWarningSink(nullptr);
    }
    // Until no thread writes any more: every socket is full.
    bool WaitStalled()
    {
        size_t nTotal = SIZE_MAX;
        return SpinUntil([&] {
            const size_t nBefore = nTotal;
            m_pHub->Settle();
            nTotal = m_pHub->QueueBudget().TotalBytes();
            return nTotal == nBefore;
        });
    }

    std::vector<std::string> m_warnings;
};

TEST_F(TotalQueueTest, PastTheBoundThePeerWithTheLargestQueueIsEnded)
{
    for (ConnectionKey nKey : {1, 2, 3}) {
        Connect(nKey);
        FixReceiveBuffer(nKey);
    }
    // Under the bound together even before a byte is written (a frame is its body and a 4-byte
    // prefix): 40 + 8 MiB was over it by 8 bytes whenever the thread had not yet begun writing.
    Link(1)->SendFrame(MakeFrame(40u << 20));
    Link(2)->SendFrame(MakeFrame(7u << 20));
    ASSERT_TRUE(WaitStalled());
    const size_t nTotal = m_pHub->QueueBudget().TotalBytes();
    ASSERT_LT(nTotal, kMaxTotal);
    EXPECT_EQ(nTotal, Link(1)->QueuedBytes() + Link(2)->QueuedBytes());
    EXPECT_TRUE(m_events.m_closed.empty());

    Link(3)->SendFrame(MakeFrame(kMaxTotal - nTotal + (4u << 20)));
    ASSERT_TRUE(WaitClosed(1));
    const auto* pClosed = m_events.FindClosed(1);
    ASSERT_TRUE(pClosed && pClosed->cause);
    EXPECT_EQ(*pClosed->cause, CloseCause::TotalQueueOverLimit);
    ASSERT_EQ(m_warnings.size(), 1u);
    EXPECT_NE(m_warnings[0].find("output queues of all peers over limit: connection 1, with the largest queue"),
              std::string::npos)
        << m_warnings[0];
    ASSERT_TRUE(WaitStalled());
    EXPECT_EQ(m_events.m_closed.size(), 1u);
    EXPECT_TRUE(Link(2)->IsOpen() && Link(3)->IsOpen());
    EXPECT_EQ(m_pHub->QueueBudget().TotalBytes(), Link(2)->QueuedBytes() + Link(3)->QueuedBytes());
    EXPECT_LE(m_pHub->QueueBudget().TotalBytes(), kMaxTotal);
}

// Memory goes back to the system after a large release, at most once an interval.
TEST(MemoryReturnTest, ALargeReleaseIsTrimmedAtMostOnceAnInterval)
{
    using Clock = CMemoryReturn::Clock;
    const Clock::time_point start(std::chrono::hours(1));
    CMemoryReturn memory;
    memory.NoteReleased(CMemoryReturn::kTrimAfterBytes - 1);
    EXPECT_FALSE(memory.TrimIfDue(start)) << "not worth it yet";
    memory.NoteReleased(1);
    EXPECT_TRUE(memory.TrimIfDue(start));
    memory.NoteReleased(CMemoryReturn::kTrimAfterBytes);
    EXPECT_FALSE(memory.TrimIfDue(start + CMemoryReturn::kTrimInterval - std::chrono::milliseconds(1)));
    EXPECT_EQ(memory.NextTrim(), start + CMemoryReturn::kTrimInterval) << "the threads must wake for it";
    EXPECT_TRUE(memory.TrimIfDue(start + CMemoryReturn::kTrimInterval));
    EXPECT_EQ(memory.Trims(), 2u);
    EXPECT_EQ(memory.NextTrim(), Clock::time_point::max()) << "nothing waits";
}

} // namespace
