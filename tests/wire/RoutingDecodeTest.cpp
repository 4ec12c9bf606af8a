// The routing decode reads what the relay acts on and leaves the forwarded runs in the frame. Each
// test holds it to the full decode: the same record but for those runs, the same frame on the
// wire, and the full decode itself wherever the frame cannot travel as it came.

#include "WireTestSupport.h"

#include <gtest/gtest.h>

// Peak heap request while the probe is armed (AllocationProbe.cpp).
size_t LargestAllocationDuring(const std::function<void()>& work);

// The record as the full decode gives it, with the runs that only travel emptied.
static std::string DescribeWithoutForwardedRuns(CPacket packet)
{
    if (packet.m_nKind == PK_SERVER_DATA)
        packet.m_data.clear();
    if (packet.m_nKind == PK_SERVER_BUFFERS) {
        packet.m_buf1.clear();
        packet.m_buf2.clear();
    }
    return DescribeRecord(packet);
}

static bool HasForwardedRuns(const CPacket& packet)
{
    return (packet.m_nKind == PK_SERVER_DATA && packet.m_nDataLen != 0) ||
           (packet.m_nKind == PK_SERVER_BUFFERS && !(packet.m_buf1.empty() && packet.m_buf2.empty()));
}

TEST(RoutingDecode, AForwardableFrameKeepsEveryRoutedFieldAndTravelsAsItCame)
{
    for (const SampleRecord& sample : SampleRecords()) {
        SCOPED_TRACE(sample.strName);
        const SharedFrame frame = EncodeFrame(sample.packet);
        ASSERT_TRUE(frame);
        CPacket full;
        ASSERT_TRUE(DecodeFrame(frame, full));
        CPacket routed;
        ASSERT_TRUE(DecodeFrameForRouting(frame, routed));

        EXPECT_EQ(routed.m_sourceFrame, frame);
        EXPECT_EQ(routed.m_bRunsSkipped, HasForwardedRuns(full));
        EXPECT_EQ(DescribeRecord(routed), DescribeWithoutForwardedRuns(full));
        // The control payload is what routing reads: never skipped.
        EXPECT_EQ(routed.m_data.size(), full.m_nKind == PK_CONTROL ? full.m_data.size() : 0u);
        EXPECT_EQ(EncodeFrame(routed), frame);
    }
}

// A frame that cannot travel as it came is re-encoded if it travels at all, so it must come out
// exactly as the full decode gives it, with its one trace line for a failure and no more.
TEST(RoutingDecode, AFrameThatCannotTravelAsItCameIsDecodedInFull)
{
    std::vector<std::pair<std::string, Bytes>> bodies;
    for (const SampleRecord& sample : SampleRecords()) {
        if (!HasForwardedRuns(sample.packet) || sample.strName == "server_buffers_longest")
            continue;
        Bytes body;
        ASSERT_TRUE(EncodeBody(sample.packet, body));
        for (size_t nCut = 5; nCut < body.size(); nCut += 3)
            bodies.emplace_back(sample.strName + " cut at " + std::to_string(nCut),
                                Bytes(body.begin(), body.begin() + nCut));
        Bytes longer = body;
        longer.push_back(0);
        bodies.emplace_back(sample.strName + " with a byte after the last field", longer);
        Bytes negativeText = body;
        for (int i = 0; i < 4; ++i)
            negativeText[negativeText.size() - 4 + i] = 0xFF; // the last text's count, or a trailing field
        bodies.emplace_back(sample.strName + " last four bytes all ones", negativeText);
    }
    for (const auto& [strWhat, body] : bodies) {
        SCOPED_TRACE(strWhat);
        const SharedFrame frame = FrameOfBody(body);
        CTraceCapture fullTrace;
        CPacket full;
        DecodeFrame(frame, full);
        const size_t nFullLines = fullTrace.FailureLines();
        CTraceCapture routedTrace;
        CPacket routed;
        DecodeFrameForRouting(frame, routed);
        EXPECT_EQ(routedTrace.FailureLines(), nFullLines);
        EXPECT_EQ(routed.m_sourceFrame == frame, full.m_sourceFrame == frame);
        if (routed.m_sourceFrame)
            continue; // still forwardable: the first test's rule
        EXPECT_FALSE(routed.m_bRunsSkipped);
        EXPECT_EQ(DescribeRecord(routed), DescribeRecord(full));
        EXPECT_EQ(routed.m_bTruncated, full.m_bTruncated);
    }
}

// Forwarding a megabyte of screen data deciphers, copies and reserves none of it.
TEST(RoutingDecode, ForwardedDataIsNeitherCopiedNorReserved)
{
    CPacket data;
    data.m_nKind = PK_SERVER_DATA;
    data.m_dwFlag = 1;
    data.m_data.assign(1 << 20, 0xA5);
    data.m_nDataLen = static_cast<uint32_t>(data.m_data.size());
    data.m_strServer = "PC";
    const SharedFrame frame = EncodeFrame(data);
    ASSERT_TRUE(frame);
    DecodeFrameForRouting(frame, *std::make_unique<CPacket>()); // the key stream grows once, as in use

    CPacket routed;
    const size_t nLargest = LargestAllocationDuring([&] { DecodeFrameForRouting(frame, routed); });
    EXPECT_LT(nLargest, 4096u);
    EXPECT_EQ(routed.m_strServer, "PC");
    EXPECT_EQ(routed.m_sourceFrame, frame);

    // Without its frame such a record cannot travel: the data it would need is not in it.
    routed.m_sourceFrame.reset();
    CTraceCapture trace;
    EXPECT_EQ(EncodeFrame(routed), nullptr);
}
