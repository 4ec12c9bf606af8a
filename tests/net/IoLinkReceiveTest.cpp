// How what a peer sends becomes frames for the core.
#include "NetFixture.h"

namespace {

constexpr uint32_t kLargeLimit = 64u * 1024 * 1024;

class IoLinkReceiveTest : public NetFixture {};

struct SplitCase {
    const char* pszFault;       // what goes wrong when the row fails
    std::vector<size_t> bodies; // frame body sizes, sent back to back
    size_t nChunkBytes;         // the stream is written in pieces of this size
};

TEST_F(IoLinkReceiveTest, FramesArriveWholeInOrderOneEventEach)
{
    const SplitCase cases[] = {
        {"prefix split across reads is misparsed", {5, 1, 300}, 1},
        {"second frame of one read is lost or delayed", {10, 20, 30, 40}, 1 << 20},
        {"body straddling the staging buffer is corrupted", {70000, 3, 200000, 65532}, 65537},
        {"large body received in place loses bytes", {3u << 20, 10, 1u << 20}, (1u << 20) + 7},
        {"frame ending exactly at a read boundary is held back", {100, 100}, 104},
    };
    ConnectionKey nKey = 0;
    for (const SplitCase& row : cases) {
        SCOPED_TRACE(row.pszFault);
        ++nKey;
        Connect(nKey)->Admit(kLargeLimit);
        std::vector<SharedFrame> sent;
        for (size_t i = 0; i < row.bodies.size(); ++i)
            sent.push_back(MakeFrame(row.bodies[i], static_cast<uint8_t>(i + 1)));
        std::vector<uint8_t> stream = Concatenate(sent);
        for (size_t nAt = 0; nAt < stream.size(); nAt += row.nChunkBytes) {
            ASSERT_TRUE(Client(nKey).WriteAll(stream.data() + nAt, std::min(row.nChunkBytes, stream.size() - nAt)));
            SpinPending(); // let the socket see each piece on its own
        }
        ASSERT_TRUE(SpinUntil([&] { return m_frames[nKey].size() >= sent.size(); }));
        SpinPending();
        ASSERT_EQ(m_frames[nKey].size(), sent.size());
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(*m_frames[nKey][i], *sent[i]) << "frame " << i;
        EXPECT_EQ(std::count(m_events.m_messages.begin(), m_events.m_messages.end(), nKey),
                  static_cast<long>(sent.size()));
        EXPECT_EQ(m_events.ClosedCount(nKey), 0);
    }
}

TEST_F(IoLinkReceiveTest, ZeroLengthFrameYieldsNothing)
{
    Connect(1);
    SharedFrame empty = MakeFrame(0);
    SharedFrame real = MakeFrame(5);
    ASSERT_TRUE(Client(1).WriteAll(Concatenate({empty, real, empty})));
    ASSERT_TRUE(SpinUntil([&] { return !m_frames[1].empty(); }));
    SpinPending();
    ASSERT_EQ(m_frames[1].size(), 1u);
    EXPECT_EQ(*m_frames[1][0], *real);
    EXPECT_EQ(m_events.m_messages.size(), 1u);
}

// A peer logs in with a small frame and may send a large one right behind it, in the same read:
// the limit the core raises while handling the login must already apply to the next frame, and a
// frame that is not a login leaves the login limit in force.
TEST_F(IoLinkReceiveTest, LimitSetDuringOneFrameAppliesToTheNext)
{
    struct Row {
        const char* pszFault;
        bool bRaise;
    };
    const Row rows[] = {{"raised limit ignored for a frame already buffered", true},
                        {"frame over the login limit accepted", false}};
    ConnectionKey nKey = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        ++nKey;
        Connect(nKey);
        m_events.m_onFrame = [&, nKey, bRaise = row.bRaise](ConnectionKey nFrom, const SharedFrame& frame) {
            TakeInto(nFrom, frame);
            if (bRaise && nFrom == nKey && m_frames[nKey].size() == 1)
                Link(nKey)->Admit(1u << 20);
        };
        SharedFrame first = row.bRaise ? LoginFrame("S") : MakeFrame(10);
        SharedFrame big = MakeFrame(m_limits.m_nLoginMaxFrameBytes + 1000);
        ASSERT_TRUE(Client(nKey).WriteAll(Concatenate({first, big})));
        if (row.bRaise) {
            ASSERT_TRUE(SpinUntil([&] { return m_frames[nKey].size() == 2; }));
            EXPECT_EQ(*m_frames[nKey][1], *big);
            EXPECT_EQ(m_events.ClosedCount(nKey), 0);
        } else {
            ASSERT_TRUE(WaitClosed(nKey));
            EXPECT_EQ(m_frames[nKey].size(), 1u);
            ASSERT_TRUE(m_events.FindClosed(nKey)->reason.has_value());
            EXPECT_EQ(*m_events.FindClosed(nKey)->reason, "frame over size limit");
            EXPECT_TRUE(Client(nKey).WaitForEof());
        }
    }
}

// While the core decides on a login, nothing behind it is cut, and nothing is lost: ending the
// link delivers nothing more, and admitting it delivers every frame that was waiting.
TEST_F(IoLinkReceiveTest, FramesBehindALoginWaitForTheCore)
{
    struct Row {
        const char* pszFault;
        bool bAdmit;
    };
    const Row rows[] = {{"frames behind an admitted login lost or reordered", true},
                        {"frames behind a refused login delivered", false}};
    ConnectionKey nKey = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        ++nKey;
        Connect(nKey);
        std::vector<SharedFrame> behind = {MakeFrame(3, 1), MakeFrame(70000, 2), MakeFrame(5, 3)};
        std::vector<SharedFrame> stream = {LoginFrame("V")};
        stream.insert(stream.end(), behind.begin(), behind.end());
        m_events.m_onFrame = [&](ConnectionKey nFrom, const SharedFrame& frame) { TakeInto(nFrom, frame); };
        ASSERT_TRUE(Client(nKey).WriteAll(Concatenate(stream)));
        ASSERT_TRUE(SpinUntil([&] { return m_frames[nKey].size() == 1; }));
        SpinPending();
        EXPECT_EQ(m_frames[nKey].size(), 1u) << "cut before the core decided";
        if (row.bAdmit) {
            Link(nKey)->Admit(1u << 20);
            ASSERT_TRUE(SpinUntil([&] { return m_frames[nKey].size() == 1 + behind.size(); }));
            for (size_t i = 0; i < behind.size(); ++i)
                EXPECT_EQ(*m_frames[nKey][1 + i], *behind[i]) << "frame " << i;
            EXPECT_EQ(m_events.ClosedCount(nKey), 0);
        } else {
            Link(nKey)->End();
            ASSERT_TRUE(Client(nKey).WaitForEof());
            SpinPending();
            EXPECT_EQ(m_frames[nKey].size(), 1u);
            EXPECT_EQ(m_events.ClosedCount(nKey), 0);
        }
    }
}

struct CloseCase {
    const char* pszFault;
    std::vector<uint8_t> bytes; // what the peer sends before it goes
    bool bReset;                // goes with a reset instead of an orderly close
    bool bReasonExpected;       // a reset is a failure; an orderly close is not
};

TEST_F(IoLinkReceiveTest, PeerLeavingEndsTheConnectionAtOnce)
{
    std::vector<uint8_t> halfFrame(MakeFrame(1000)->Bytes());
    halfFrame.resize(500);
    const CloseCase cases[] = {
        {"orderly close between frames not reported as ordinary", MakeFrame(3)->Bytes(), false, false},
        {"close inside a length prefix waits for more", {0x10, 0x00}, false, false},
        {"close inside a body waits for more", halfFrame, false, false},
        {"reset not reported as a failure", {}, true, true},
    };
    ConnectionKey nKey = 0;
    for (const CloseCase& row : cases) {
        SCOPED_TRACE(row.pszFault);
        ++nKey;
        Connect(nKey);
        if (!row.bytes.empty()) {
            ASSERT_TRUE(Client(nKey).WriteAll(row.bytes));
        }
        SpinPending();
        if (row.bReset)
            Client(nKey).Reset();
        else
            Client(nKey).Close();
        ASSERT_TRUE(WaitClosed(nKey));
        SpinPending();
        EXPECT_EQ(m_events.ClosedCount(nKey), 1);
        EXPECT_EQ(m_events.FindClosed(nKey)->reason.has_value(), row.bReasonExpected);
        EXPECT_FALSE(Link(nKey)->IsOpen());
    }
}

} // namespace
