// A frame held in the pieces it arrived in reads, compares and decodes exactly like the same bytes
// in one piece, wherever the cuts fall.

#include "WireTestSupport.h"

#include <gtest/gtest.h>

static Bytes Numbered(size_t nBytes)
{
    Bytes bytes(nBytes);
    for (size_t i = 0; i < nBytes; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

// Cut points to try in a frame of nBytes: each single cut (every one for a small frame, a spread
// for a large one), and many pieces at once.
static std::vector<std::vector<size_t>> CutPlans(size_t nBytes)
{
    std::vector<std::vector<size_t>> plans = {{}};
    const size_t nStep = nBytes <= 600 ? 1 : nBytes / 97;
    for (size_t nCut = 0; nCut <= nBytes; nCut += nStep)
        plans.push_back({nCut});
    for (size_t nStride : {size_t{1}, size_t{3}, size_t{1000}}) {
        std::vector<size_t> many;
        for (size_t nCut = 0; nCut < nBytes && many.size() < 2000; nCut += nStride)
            many.push_back(nCut);
        plans.push_back(many);
    }
    return plans;
}

static std::string Describe(const std::vector<size_t>& cuts)
{
    std::string str = "cut at";
    for (size_t i = 0; i < cuts.size() && i < 8; ++i)
        str += " " + std::to_string(cuts[i]);
    return cuts.size() > 8 ? str + " ... (" + std::to_string(cuts.size()) + " cuts)" : str;
}

TEST(FramePieces, AFrameReadsTheSameHoweverItIsCut)
{
    const Bytes bytes = Numbered(300);
    const Frame whole(bytes);
    for (const std::vector<size_t>& cuts : CutPlans(bytes.size())) {
        SCOPED_TRACE(Describe(cuts));
        const SharedFrame chain = ChainOf(whole, cuts);
        EXPECT_EQ(chain->size(), bytes.size());
        EXPECT_EQ(chain->Bytes(), bytes);
        EXPECT_EQ(Bytes(chain->begin(), chain->end()), bytes);
        EXPECT_TRUE(*chain == whole);
        EXPECT_TRUE(whole == *chain);
        EXPECT_TRUE(*chain == bytes);
        for (size_t nFrom : {size_t{0}, size_t{1}, size_t{150}, size_t{299}, size_t{300}}) {
            for (size_t nCount : {size_t{0}, size_t{1}, size_t{5}, size_t{300}}) {
                Bytes out(nCount, 0xEE);
                const size_t nCopied = chain->CopyOut(nFrom, out);
                const size_t nExpected = std::min(nCount, bytes.size() - nFrom);
                ASSERT_EQ(nCopied, nExpected) << "from " << nFrom << ", " << nCount;
                EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<ptrdiff_t>(nExpected),
                                       bytes.begin() + static_cast<ptrdiff_t>(nFrom)));
            }
        }
        // A difference in any piece is one.
        for (size_t nAt : {size_t{0}, size_t{150}, size_t{299}}) {
            Bytes other = bytes;
            other[nAt] ^= 1;
            EXPECT_FALSE(*chain == other) << nAt;
            EXPECT_FALSE(*chain == *ChainOf(Frame(other), cuts)) << nAt;
        }
        EXPECT_FALSE(*chain == Bytes(bytes.begin(), bytes.end() - 1));
    }
}

// Both decodes of a frame in pieces give the record and the forwarding decision of the frame in one
// piece; a frame that travels as it came keeps the pieces it came in.
static void ExpectDecodedAlike(const SharedFrame& whole)
{
    CPacket fullWhole;
    const bool bWhole = DecodeFrame(whole, fullWhole);
    CPacket routedWhole;
    DecodeFrameForRouting(whole, routedWhole);
    for (const std::vector<size_t>& cuts : CutPlans(whole->size())) {
        SCOPED_TRACE(Describe(cuts));
        const SharedFrame chain = ChainOf(*whole, cuts);
        CPacket full;
        EXPECT_EQ(DecodeFrame(chain, full), bWhole);
        EXPECT_EQ(DescribeRecord(full), DescribeRecord(fullWhole));
        EXPECT_EQ(full.m_sourceFrame != nullptr, fullWhole.m_sourceFrame != nullptr);
        CPacket routed;
        EXPECT_EQ(DecodeFrameForRouting(chain, routed), bWhole);
        EXPECT_EQ(DescribeRecord(routed), DescribeRecord(routedWhole));
        EXPECT_EQ(routed.m_bRunsSkipped, routedWhole.m_bRunsSkipped);
        ASSERT_EQ(routed.m_sourceFrame != nullptr, routedWhole.m_sourceFrame != nullptr);
        if (routed.m_sourceFrame) {
            EXPECT_EQ(routed.m_sourceFrame, chain);
            EXPECT_EQ(EncodeFrame(routed), chain);
        }
    }
}

TEST(FramePieces, DecodingAFrameInPiecesEqualsDecodingItWhole)
{
    for (const SampleRecord& sample : SampleRecords()) {
        SCOPED_TRACE(sample.strName);
        const SharedFrame frame = EncodeFrame(sample.packet);
        ASSERT_TRUE(frame);
        ExpectDecodedAlike(frame);
    }
}

// Bodies cut short, or with a length that says more or less than the frame holds: decoded in
// full as they are, and never forwarded, in pieces as in one.
TEST(FramePieces, FramesThatCannotTravelDecodeAlikeInPieces)
{
    for (const SampleRecord& sample : SampleRecords()) {
        Bytes body;
        ASSERT_TRUE(EncodeBody(sample.packet, body));
        if (body.size() > 2000)
            continue;
        SCOPED_TRACE(sample.strName);
        ExpectDecodedAlike(FrameOfBody(Bytes(body.begin(), body.end() - 3)));
        Bytes longer = body;
        longer.push_back(0);
        ExpectDecodedAlike(FrameOfBody(longer));
        // The prefix claims more than the frame has: it never arrived whole.
        const SharedFrame frame = FrameOfBody(body);
        Bytes claimed = frame->Bytes();
        claimed[0] = static_cast<uint8_t>(claimed[0] + 1);
        ExpectDecodedAlike(std::make_shared<Frame>(claimed));
    }
}
