// Whole messages over a connection: what reaches the link, and what a frame that came in becomes.

#include "wire/Transfer.h"
#include "WireTestSupport.h"

#include <gtest/gtest.h>
#include <stdexcept>

// A link that records what was sent.
class CFakeLink : public CMessageLink {
public:
    void SendFrame(const SharedFrame& frame) override
    {
        // Throws before recording, so a failed send leaves m_sent as it was.
        if (m_bThrow)
            throw std::runtime_error("link gone");
        m_sent.push_back(frame);
    }

    // Holds the shared pointers themselves, which lets a test tell the very same frame from an
    // equal copy.
    std::vector<SharedFrame> m_sent;
    bool m_bThrow = false;
};

// Sends one record twice and compares contents through the pointers. Equal bytes both times show
// that encoding carries no state, such as a cipher position, from one message to the next.
TEST(Transfer, SendingPutsTheEncodedFrameOnTheLink)
{
    CFakeLink link;
    const CPacket welcome(5, 0);
    SendPacket(link, welcome);
    SendPacket(link, welcome);
    ASSERT_EQ(link.m_sent.size(), 2u);
    EXPECT_EQ(*link.m_sent[0], *EncodeFrame(welcome));
    EXPECT_EQ(*link.m_sent[1], *link.m_sent[0]);
}

TEST(Transfer, AForwardedRecordSendsTheFrameItCameIn)
{
    CPacket received;
    ReceivePacket(EncodeFrame(SampleRecords().front().packet), received);
    CFakeLink out;
    SendPacket(out, received);
    ASSERT_EQ(out.m_sent.size(), 1u);
    EXPECT_EQ(out.m_sent[0], received.m_sourceFrame); // shared, not copied
}

// An unknown kind fails in the encoder, so the link is never called and the trace holds exactly
// one codec failure line.
TEST(Transfer, ARecordThatCannotTravelSendsNothing)
{
    CTraceCapture trace;
    CFakeLink link;
    CPacket unknown;
    unknown.m_nKind = 11;
    SendPacket(link, unknown);
    EXPECT_TRUE(link.m_sent.empty());
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{kCodecFailureLine});
}

TEST(Transfer, ReceivingDecodesOneFrameAtATime)
{
    CPacket first;
    ReceivePacket(EncodeFrame(CPacket(1, 0)), first);
    EXPECT_EQ(first.m_nKind, PK_WELCOME);
    EXPECT_EQ(first.m_nConnection, 1u);
    CPacket second;
    ReceivePacket(EncodeFrame(CPacket(ViewerLeftNamed{}, "v")), second);
    EXPECT_EQ(second.m_nKind, PK_VIEWER_LEFT);
    EXPECT_EQ(second.m_strText, "v");
}

TEST(Transfer, NothingToReceiveLeavesAnEmptyRecordAndNoTrace)
{
    struct Case {
        const char* pszFault;
        SharedFrame frame;
    };
    // A null frame, a length prefix of zero, and a prefix that announces five bytes with none
    // behind it. Each leaves the kind at 0 and is not reported as a failure.
    const std::vector<Case> cases = {{"no_frame_waiting", nullptr},
                                     {"zero_length_frame", std::make_shared<Frame>(Frame{0, 0, 0, 0})},
                                     {"prefix_only", std::make_shared<Frame>(Frame{5, 0, 0, 0})}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszFault);
        CTraceCapture trace;
        CPacket packet;
        ReceivePacket(c.frame, packet);
        EXPECT_EQ(packet.m_nKind, 0u);
        EXPECT_TRUE(trace.Lines().empty());
    }
}

// SendPacket has to catch what the link throws and turn it into a single failure line; the caller
// sees no exception.
TEST(Transfer, FailuresOfTheLinkDoNotEscape)
{
    CTraceCapture trace;
    CFakeLink link;
    link.m_bThrow = true;
    CPacket packet(1, 0);
    EXPECT_NO_THROW(SendPacket(link, packet));
    EXPECT_EQ(trace.FailureLines(), 1u);
}

TEST(Transfer, AShortDataRecordHoldsOnlyWhatArrivedUnderEitherLimit)
{
    // A kind 7 body that stops right after a data length of 1 MiB: 45 bytes must not become a
    // megabyte, whatever the connection's frame limit.
    std::vector<uint8_t> body(4 + 1 + 5 * 4 + 16 + 4, 0);
    // The body opens with its own four-byte length, and the kind follows at offset 4. The total of
    // 45 fits in the lowest byte.
    body[0] = static_cast<uint8_t>(body.size());
    body[4] = PK_SERVER_DATA;
    // The flag is the fifth 32-bit field after the kind, hence offset 5 + 16 = 21. Were it 0,
    // m_dwExtra would be expected next and the data length would be read from the wrong place.
    body[5 + 4 * 4] = 1; // m_dwFlag 1: no m_dwExtra
    const uint32_t nDataLen = 1u << 20;
    // Writes the length little-endian into the last four bytes: 00 00 10 00 for 1 MiB.
    for (int i = 0; i < 4; ++i)
        body[body.size() - 4 + i] = static_cast<uint8_t>(nDataLen >> (8 * i));
    auto frame = std::make_shared<Frame>(4 + body.size());
    frame->First()[0] = static_cast<uint8_t>(body.size());
    // Only the body is enciphered; the four prefix bytes before it stay in the clear.
    WireCipher().Apply(body, frame->First().data() + 4);

    struct Case {
        const char* pszFault;
        uint32_t nLimit;
        size_t nTraceLines;
    };
    // The same frame under two limits. Both must leave m_data empty, but the 1 MiB claim costs a
    // failure line only under the login limit.
    const Case cases[] = {
        {"login_limit_allowed_a_1_MiB_expansion", kLoginMaxFrameBytes, 1},
        {"admitted_limit_zero_filled_1_MiB", kDefaultMaxFrameBytes, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszFault);
        CTraceCapture trace;
        CPacket packet;
        ReceivePacket(frame, packet, c.nLimit);
        EXPECT_EQ(packet.m_nKind, PK_SERVER_DATA);
        EXPECT_TRUE(packet.m_data.empty());
        EXPECT_EQ(trace.FailureLines(), c.nTraceLines);
    }
}
