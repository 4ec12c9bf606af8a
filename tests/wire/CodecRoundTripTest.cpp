// Records to bodies and frames and back: field order and widths on the wire, and round trips.

#include "WireTestSupport.h"

#include <gtest/gtest.h>
#include <nettle/arcfour.h>
#include <nettle/md5.h>

// Encodes sample records to bodies and frames, decodes them again and compares both the records
// and the bytes. The layout tests then set the encoder against bodies put together by hand, so a
// change made alike in encoder and decoder, which a round trip would let through, still shows up.
// One frame is also deciphered with a separate RC4 and MD5, which checks the cipher without using
// the codec's own. The last tests cover records that cannot be encoded and how far a record's data
// view may reach.
class CodecRoundTrip : public ::testing::TestWithParam<SampleRecord> {};

// The record is encoded, decoded and encoded once more. Comparing the two bodies byte for byte
// also catches a difference that the record descriptions leave out.
TEST_P(CodecRoundTrip, BodyDecodesToTheSameRecordAndIsCanonical)
{
    const CPacket& original = GetParam().packet;
    Bytes body;
    ASSERT_TRUE(EncodeBody(original, body));

    CPacket decoded;
    const DecodeResult result = DecodeBody(body, decoded);
    EXPECT_TRUE(result.bComplete);
    EXPECT_TRUE(result.bCanonical);
    EXPECT_EQ(DescribeRecord(decoded), DescribeRecord(original));

    Bytes again;
    ASSERT_TRUE(EncodeBody(decoded, again));
    EXPECT_EQ(Hex(again), Hex(body));
}

// Decoding stores the frame it read in the record, and encoding that record hands the same frame
// back. The last two checks compare frame pointers, not contents, so a fresh frame with equal
// bytes would fail here.
TEST_P(CodecRoundTrip, FrameDecodesToTheSameRecordAndIsKeptForForwarding)
{
    const CPacket& original = GetParam().packet;
    const SharedFrame frame = EncodeFrame(original);
    ASSERT_TRUE(frame);

    CPacket decoded;
    ASSERT_TRUE(DecodeFrame(frame, decoded));
    EXPECT_EQ(DescribeRecord(decoded), DescribeRecord(original));
    EXPECT_EQ(decoded.m_sourceFrame, frame);
    EXPECT_EQ(EncodeFrame(decoded), frame);
}

// Each sample becomes a test of its own, named after the sample. GoogleTest accepts only letters,
// digits and underscores in such names, and they must be unique.
INSTANTIATE_TEST_SUITE_P(EveryKind, CodecRoundTrip, ::testing::ValuesIn(SampleRecords()),
                         [](const auto& info) { return info.param.strName; });

// The bytes of a body, field by field, as a peer expects them.
struct LayoutCase {
    // Labels the case in the failure output through SCOPED_TRACE.
    const char* pszFault;
    CPacket packet;
    Bytes expected;
};

// Samples are picked by name and their expected bodies are spelled out by hand. A sample whose
// name is matched nowhere adds no case, so renaming a sample means changing the name here as well.
static std::vector<LayoutCase> LayoutCases()
{
    std::vector<LayoutCase> cases;
    for (const SampleRecord& sample : SampleRecords()) {
        const CPacket& p = sample.packet;
        if (sample.strName == "viewer_left_code_and_high_bytes")
            cases.push_back({"code_before_text", p, CBodyBuilder(2).U16(0xBEEF).Text(p.m_strText).Finish()});
        if (sample.strName == "events")
            cases.push_back({"event_fields_packed_28_bytes_without_stamp", p, [&] {
                                 // The lambda is called on the spot because the body needs a loop.
                                 // Each event takes 4+2+4+4+4+8+2 = 28 bytes with no padding, so
                                 // the three events fill 84 bytes after their count. The count is
                                 // a literal 3 and must agree with the sample.
                                 CBodyBuilder b(4);
                                 b.U32(3);
                                 for (const PacketEvent& e : p.m_events)
                                     b.U32(e.dwE1)
                                         .U16(e.wE2)
                                         .U32(e.dwE3)
                                         .U32(e.dwE4)
                                         .U32(e.dwE5)
                                         .Raw(Bytes(e.qwE6.begin(), e.qwE6.end()))
                                         .U16(e.wE7);
                                 return b.Text("server-A").Finish();
                             }()});
        // The block is written raw, with no length in front, so a reader has to know its size
        // beforehand.
        if (sample.strName == "server_text")
            cases.push_back({"info_block_server", p,
                             CBodyBuilder(5)
                                 .Text(p.m_strInfo)
                                 .Raw(Bytes(p.m_block.begin(), p.m_block.end()))
                                 .Text("server-A")
                                 .Finish()});
        // The negative role is -2, which travels as its two's complement, 0xFFFFFFFE.
        if (sample.strName == "login_viewer_negative_role")
            cases.push_back({"digest_name_role_as_u32", p,
                             CBodyBuilder(6).Text(p.m_strDigest).Text("viewer-1").U32(0xFFFFFFFEu).Finish()});
        // Both samples share this layout up to the block, and only the flag decides whether one
        // more number follows. The numbers go out in the order B, D, A, C, which must not be
        // tidied into alphabetical order.
        if (sample.strName == "server_data_flag_zero" || sample.strName == "server_data_flag_set") {
            CBodyBuilder b(7);
            b.U32(p.m_dwB)
                .U32(p.m_dwD)
                .U32(p.m_dwA)
                .U32(p.m_dwC)
                .U32(p.m_dwFlag)
                .Raw(Bytes(p.m_block.begin(), p.m_block.end()));
            // With flag 0 the extra number sits between the block and the data length. With the
            // flag set it is left out altogether rather than written as zero, so the body is 4
            // bytes shorter at this point.
            if (p.m_dwFlag == 0)
                b.U32(p.m_dwExtra);
            b.U32(p.m_nDataLen).Raw(p.m_data).Text("server-A").Text("info").Text("tail");
            cases.push_back({p.m_dwFlag == 0 ? "numbers_in_order_B_D_A_C_flag_then_extra" : "no_extra_when_flag_set", p,
                             b.Finish()});
        }
        // The list is neither sorted nor stripped of duplicates: "zeta" counts twice towards the
        // 4. The last name is not valid UTF-8 and must pass through unchanged.
        if (sample.strName == "server_list")
            cases.push_back({"count_then_names_in_order", p,
                             CBodyBuilder(8).U32(4).Text("zeta").Text("alpha").Text("zeta").Text("\xFE\xFF").Finish()});
        // The length here is 16 bits wide, unlike the 32-bit data length of kind 7.
        if (sample.strName == "control")
            cases.push_back({"u16_length_then_payload", p, CBodyBuilder(9).U16(9).Raw(p.m_data).Finish()});
        // Five 32-bit and four 16-bit numbers come first. Each buffer then has its own 16-bit
        // length and is followed directly by its 32-bit number, so the two numbers are not grouped
        // at the end.
        if (sample.strName == "server_buffers")
            cases.push_back({"headers_buffers_afters_server", p,
                             CBodyBuilder(10)
                                 .U32(1)
                                 .U32(0xFFFFFFFFu)
                                 .U32(3)
                                 .U32(0x80000000u)
                                 .U32(5)
                                 .U16(0x0102)
                                 .U16(0xFFFF)
                                 .U16(0)
                                 .U16(0x8000)
                                 .Bytes16({9, 8, 7})
                                 .U32(0xAF1AF1AFu)
                                 .Bytes16({0xFF, 0x00, 0x80})
                                 .U32(0xAF2AF2AFu)
                                 .Text("server-A")
                                 .Finish()});
        // An empty buffer still writes its 16-bit zero length, and the number after it stays in
        // place.
        if (sample.strName == "server_buffers_empty")
            cases.push_back({"empty_buffers_two_zero_counts", p,
                             CBodyBuilder(10)
                                 .U32(1)
                                 .U32(0xFFFFFFFFu)
                                 .U32(3)
                                 .U32(0x80000000u)
                                 .U32(5)
                                 .U16(0x0102)
                                 .U16(0xFFFF)
                                 .U16(0)
                                 .U16(0x8000)
                                 .U16(0)
                                 .U32(0xAF1AF1AFu)
                                 .U16(0)
                                 .U32(0xAF2AF2AFu)
                                 .Text("server-A")
                                 .Finish()});
        // Flag 1 leaves out the extra number, and the zero length is followed at once by the
        // server text. The two closing zeros stand where the fuller samples have "info" and
        // "tail": an empty text is a 32-bit zero length and nothing more.
        if (sample.strName == "server_data_empty")
            cases.push_back({"data_length_zero_writes_no_data", p,
                             CBodyBuilder(7)
                                 .U32(p.m_dwB)
                                 .U32(p.m_dwD)
                                 .U32(p.m_dwA)
                                 .U32(p.m_dwC)
                                 .U32(1)
                                 .Raw(Bytes(p.m_block.begin(), p.m_block.end()))
                                 .U32(0)
                                 .Text("server-A")
                                 .U32(0)
                                 .U32(0)
                                 .Finish()});
    }
    {
        // The constructor takes the low half first. The value goes out as EF CD AB 89 67 45 23 01.
        CPacket p(0x89ABCDEFu, 0x01234567u);
        cases.push_back({"welcome_u64_low_half_first", p, CBodyBuilder(3).U64(0x0123456789ABCDEFull).Finish()});
    }
    return cases;
}

TEST(CodecLayout, BodiesAreWrittenFieldByFieldAsPeersReadThem)
{
    for (const LayoutCase& c : LayoutCases()) {
        SCOPED_TRACE(c.pszFault);
        Bytes body;
        ASSERT_TRUE(EncodeBody(c.packet, body));
        EXPECT_EQ(Hex(body), Hex(c.expected));
    }
}

TEST(CodecLayout, WelcomeForConnectionOneDeciphersToTheKnownBody)
{
    // The expected plaintext comes out only under this one key input, so a build with another
    // input skips the test instead of failing it.
    if (BuiltInKeyInput() != "VexaRelayKey")
        GTEST_SKIP() << "built with another key input";
    const SharedFrame frame = EncodeFrame(CPacket(1, 0));
    ASSERT_TRUE(frame);
    // The frame has a 4-byte header. The body has 13 bytes: 4 for its length, 1 for the kind and 8
    // for the connection number.
    ASSERT_EQ(frame->size(), 4u + 13u);
    // The header is not enciphered. It holds 13, the size of the body without the header itself.
    EXPECT_EQ(Hex(Bytes(frame->begin(), std::next(frame->begin(), 4))), Hex({0x0d, 0x00, 0x00, 0x00}));

    // Deciphered with plain RC4 under MD5 of the factory key input, independently of CCipher.
    const std::string_view strKeyInput = "VexaRelayKey";
    uint8_t key[MD5_DIGEST_SIZE];
    md5_ctx hash;
    md5_init(&hash);
    md5_update(&hash, strKeyInput.size(), reinterpret_cast<const uint8_t*>(strKeyInput.data()));
    md5_digest(&hash, sizeof key, key);
    arcfour_ctx rc4;
    // The whole 16-byte digest serves as the RC4 key.
    arcfour_set_key(&rc4, sizeof key, key);
    Bytes body(13);
    // The key stream starts at the first body byte, so the header is stepped over and uses up none
    // of it.
    arcfour_crypt(&rc4, body.size(), body.data(), frame->First().data() + 4);
    // The body's own length, 13, includes its four length bytes. Kind 3 and the number 1 as a
    // little-endian 64-bit value follow.
    EXPECT_EQ(Hex(body), Hex({0x0d, 0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// RC4 keeps state from byte to byte. If that state ran on from one frame to the next, two equal
// records would give different bytes. The pointers must differ, which shows that the second frame
// was really encoded anew.
TEST(CodecLayout, EveryFrameRestartsTheKeyStream)
{
    const SharedFrame first = EncodeFrame(CPacket(7, 0));
    const SharedFrame second = EncodeFrame(CPacket(7, 0));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(*first, *second);
}

// Records that cannot travel: nothing is encoded and the trace line is written once.
TEST(CodecEncodeFailure, RecordsThatCannotTravelGiveNoFrameAndOneTraceLine)
{
    struct Case {
        const char* pszFault;
        CPacket packet;
    };
    // Each push_back copies the record, so one record can be altered step by step for several
    // cases.
    std::vector<Case> cases;
    {
        CPacket p;
        cases.push_back({"empty_record_kind_0", p});
        // One past the highest kind in the layouts above.
        p.m_nKind = 11;
        cases.push_back({"kind_11", p});
        p.m_nKind = 0xFF;
        cases.push_back({"kind_255", p});
    }
    {
        CPacket p;
        p.m_nKind = PK_SERVER_DATA;
        // The record claims 16 bytes but has neither a view nor data. The next case gives it 8
        // bytes of its own, still fewer than it claims.
        p.m_nDataLen = 16;
        cases.push_back({"server_data_count_without_view", p});
        p.m_data.assign(8, 1);
        cases.push_back({"server_data_count_past_own_data", p});
    }
    {
        CPacket p;
        p.m_nKind = PK_CONTROL;
        p.m_wDataLen = 3;
        cases.push_back({"control_count_without_view", p});
    }
    {
        CPacket p;
        p.m_nKind = PK_SERVER_BUFFERS;
        // A 16-bit length ends at 65535, and 65536 would wrap round to 0.
        p.m_buf1.assign(65536, 0);
        cases.push_back({"buffer_one_over_65535", p});
        // The first buffer is emptied so that only the second can cause the failure.
        p.m_buf1.clear();
        p.m_buf2.assign(65536, 0);
        cases.push_back({"buffer_two_over_65535", p});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszFault);
        {
            // Encoding a body and encoding a frame are captured apart, so each call must write
            // exactly one line by itself.
            CTraceCapture trace;
            // Starts out filled to show that a failed encode empties the output.
            Bytes body{1, 2, 3};
            EXPECT_FALSE(EncodeBody(c.packet, body));
            EXPECT_TRUE(body.empty());
            EXPECT_EQ(trace.Lines(), std::vector<std::string>{kCodecFailureLine});
        }
        {
            CTraceCapture trace;
            EXPECT_EQ(EncodeFrame(c.packet), nullptr);
            EXPECT_EQ(trace.Lines(), std::vector<std::string>{kCodecFailureLine});
        }
    }
}

// A view set into the record's own data is held to its end (the record is not copied: a copy's view
// would still point into this one).
TEST(CodecEncodeFailure, ViewIntoOwnDataPastItsEndGivesNoFrame)
{
    CPacket p;
    p.m_nKind = PK_SERVER_DATA;
    p.m_data.assign(8, 1);
    // Starting at byte 4 of 8 leaves 4 bytes in view. A length of 5 is one too many, and the
    // length of 4 set further down just fits.
    p.m_pData = p.m_data.data() + 4;
    p.m_nDataLen = 5;
    CTraceCapture trace;
    Bytes body{1, 2, 3};
    EXPECT_FALSE(EncodeBody(p, body));
    EXPECT_EQ(trace.Lines(), std::vector<std::string>{kCodecFailureLine});
    p.m_nDataLen = 4;
    EXPECT_TRUE(EncodeBody(p, body)) << "the view's last byte is the data's last";
}

// A raw pointer does not tell how much memory lies behind it, so the length is taken as given. The
// caller must keep that many bytes readable until encoding is done. The record's own data is empty
// here and does not limit the view.
TEST(CodecEncodeFailure, ViewIntoForeignBufferTravelsAsItIs)
{
    const Bytes foreign{5, 6, 7, 8};
    CPacket p;
    p.m_nKind = PK_CONTROL;
    p.m_pData = foreign.data();
    p.m_wDataLen = 4;
    Bytes body;
    ASSERT_TRUE(EncodeBody(p, body));
    EXPECT_EQ(Hex(body), Hex(CBodyBuilder(9).U16(4).Raw(foreign).Finish()));
}
