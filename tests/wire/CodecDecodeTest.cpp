// Decoding bodies that are not what a well-behaved sender writes: each table is one rule of the
// decoder, each row a body that a faulty decoder would get wrong.

#include "WireTestSupport.h"

#include <gtest/gtest.h>

// Feeds hand-built bodies to the decoder and checks which fields survive. RunDecodeCases decodes
// each row of a table into a fresh packet, checks the outcome and the trace, then hands the packet
// to the row's own check; tests that vary the cut, the limit or the allocation call DecodeBody
// themselves. Two outcomes are kept apart: a body that merely ends early still decodes as
// complete, while an unknown kind, a negative text count or a data length over the limit ends
// decoding with one trace line. The last tests go through DecodeFrame, where a damaged frame gives
// no record but a failed body still gives one.
struct DecodeCase {
    const char* pszFault;
    Bytes body;
    // Runs after a failed decode too, so that it can look at the fields read before the failure.
    std::function<void(const CPacket&)> check;
};

// The expected outcome holds for the whole table, so bodies that complete and bodies that fail
// need separate calls.
static void RunDecodeCases(const std::vector<DecodeCase>& cases, bool bExpectComplete = true)
{
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.pszFault);
        CTraceCapture trace;
        // New for each row, so a value left by the row before cannot satisfy a check.
        CPacket packet;
        const DecodeResult result = DecodeBody(c.body, packet);
        // EXPECT and not ASSERT, so that the row's own check still runs and shows which fields
        // went wrong.
        EXPECT_EQ(result.bComplete, bExpectComplete);
        EXPECT_EQ(trace.FailureLines(), bExpectComplete ? 0u : 1u);
        c.check(packet);
    }
}

// Counts upwards so that a block read from the wrong place shows: Block(0x40) holds 0x40 to 0x4F,
// and a shift by one byte changes each element.
static Bytes Block(uint8_t nFirst)
{
    Bytes block(16);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(nFirst + i);
    return block;
}

TEST(CodecDecode, BodiesEndingEarlyTakeWhatRemains)
{
    // Numbers are little-endian and absent high-order bytes count as zero: 01 02 03 reads as 1 + 2
    // * 256 + 3 * 65536 = 0x030201. Texts and counted byte runs take what is left, and fields
    // after the end read as zero or empty, apart from names that have a default.
    RunDecodeCases({
        {"number_takes_remaining_bytes_as_low_order", CBodyBuilder(3).U8(0x01).U8(0x02).U8(0x03).Finish(),
         [](const CPacket& p) { EXPECT_EQ(p.m_nConnection, 0x030201u); }},
        {"nothing_after_kind_number_is_zero", CBodyBuilder(3).Finish(),
         [](const CPacket& p) { EXPECT_EQ(p.m_nConnection, 0u); }},
        {"u16_with_one_byte_left", CBodyBuilder(2).U8(0x7F).Finish(),
         [](const CPacket& p) {
             EXPECT_EQ(p.m_wCode, 0x7Fu);
             EXPECT_EQ(p.m_strText, "");
         }},
        {"text_count_larger_than_rest_takes_only_the_rest", CBodyBuilder(2).U16(0).U32(10).Raw("abc").Finish(),
         [](const CPacket& p) { EXPECT_EQ(p.m_strText, "abc"); }},
        {"text_count_cut_short_is_a_small_count", CBodyBuilder(1).U8(3).U8(0).Finish(),
         [](const CPacket& p) { EXPECT_EQ(p.m_strDigest, ""); }},
        {"login_ends_after_digest_name_anonymous_role_zero", CBodyBuilder(6).Text("d1").Finish(),
         [](const CPacket& p) {
             EXPECT_EQ(p.m_strDigest, "d1");
             EXPECT_EQ(p.m_strName, "Anonymous");
             EXPECT_EQ(p.m_nRole, 0);
         }},
        {"login_role_with_two_bytes", CBodyBuilder(6).Text("d").Text("n").U16(0xFFFF).Finish(),
         [](const CPacket& p) { EXPECT_EQ(p.m_nRole, 0xFFFF); }},
        {"server_text_block_cut_keeps_zeros_after", CBodyBuilder(5).Text("i").Raw(Bytes{1, 2, 3}).Finish(),
         [](const CPacket& p) {
             // The block has a fixed size, so the bytes that did not arrive stay zero. It does not
             // shrink as a counted run does.
             std::array<uint8_t, 16> expected{};
             expected[0] = 1, expected[1] = 2, expected[2] = 3;
             EXPECT_EQ(p.m_block, expected);
             EXPECT_EQ(p.m_strServer, "");
         }},
        {"server_data_data_cut_holds_only_the_bytes_present",
         CBodyBuilder(7).U32(1).U32(2).U32(3).U32(4).U32(1).Raw(Block(0)).U32(8).Raw(Bytes{9, 9, 9}).Finish(),
         [](const CPacket& p) {
             // The announced length stays at 8 although 3 bytes arrived. Code that walks the data
             // has to use m_data.size(), and m_bTruncated tells that the two differ.
             EXPECT_EQ(p.m_nDataLen, 8u);
             EXPECT_EQ(p.m_data, (Bytes{9, 9, 9}));
             EXPECT_EQ(p.DataBytes(), p.m_data.data());
             EXPECT_TRUE(p.m_bTruncated);
             EXPECT_EQ(p.m_strServer, "");
         }},
        {"server_data_nothing_of_the_data_arrived",
         CBodyBuilder(7).U32(1).U32(2).U32(3).U32(4).U32(1).Raw(Block(0)).U32(0x03FFFF9C).Finish(),
         [](const CPacket& p) {
             EXPECT_EQ(p.m_nDataLen, 0x03FFFF9Cu);
             EXPECT_TRUE(p.m_data.empty());
             // The body announces 67,108,764 bytes and brings none. A capacity of zero shows that
             // no memory was set aside on the word of the length field.
             EXPECT_EQ(p.m_data.capacity(), 0u);
             EXPECT_EQ(p.m_pData, nullptr);
             EXPECT_TRUE(p.m_bTruncated);
         }},
        {"server_data_ends_before_data_length",
         CBodyBuilder(7).U32(1).U32(2).U32(3).U32(4).U32(0).Raw(Block(0)).U16(0x1234).Finish(),
         [](const CPacket& p) {
             // The flag is 0, so the extra number is read before the data length. It takes the
             // last two bytes, 34 12, as 0x1234, and the length then finds nothing and reads as 0.
             EXPECT_EQ(p.m_dwExtra, 0x1234u);
             EXPECT_EQ(p.m_nDataLen, 0u);
             EXPECT_EQ(p.m_pData, nullptr);
         }},
        {"control_payload_cut_holds_only_the_bytes_present", CBodyBuilder(9).U16(4).Raw(Bytes{7}).Finish(),
         [](const CPacket& p) {
             EXPECT_EQ(p.m_wDataLen, 4u);
             EXPECT_EQ(p.m_data, (Bytes{7}));
             EXPECT_EQ(p.DataBytes(), p.m_data.data());
             EXPECT_TRUE(p.m_bTruncated);
         }},
        {"control_payload_none_arrived", CBodyBuilder(9).U16(0xFFFF).Finish(),
         [](const CPacket& p) {
             EXPECT_TRUE(p.m_data.empty());
             EXPECT_EQ(p.m_pData, nullptr);
             // The mark is what tells a payload that was lost from one that was announced as
             // empty, since the view is null in both cases.
             EXPECT_TRUE(p.m_bTruncated);
         }},
        {"buffer_cut_holds_only_the_bytes_present",
         CBodyBuilder(10)
             .U32(1)
             .U32(2)
             .U32(3)
             .U32(4)
             .U32(5)
             .U16(6)
             .U16(7)
             .U16(8)
             .U16(9)
             .U16(5)
             .Raw(Bytes{1, 2})
             .Finish(),
         [](const CPacket& p) {
             EXPECT_EQ(p.m_buf1, (Bytes{1, 2}));
             EXPECT_TRUE(p.m_bTruncated);
             // The first buffer announces 5 bytes and takes the 2 that are left, so the number and
             // the second buffer behind it find the body at its end.
             EXPECT_TRUE(p.m_buf2.empty());
             EXPECT_EQ(p.m_dwAfter1, 0u);
         }},
        {"second_buffer_cut",
         CBodyBuilder(10)
             .U32(1)
             .U32(2)
             .U32(3)
             .U32(4)
             .U32(5)
             .U16(6)
             .U16(7)
             .U16(8)
             .U16(9)
             .Bytes16({1})
             .U32(2)
             .U16(0xFFFF)
             .Raw(Bytes{3})
             .Finish(),
         [](const CPacket& p) {
             EXPECT_EQ(p.m_buf1, (Bytes{1}));
             EXPECT_EQ(p.m_buf2, (Bytes{3}));
             // One mark serves the whole record: it is set although the first buffer arrived in
             // full.
             EXPECT_TRUE(p.m_bTruncated);
         }},
        {"partial_event_is_kept_with_its_low_order_bytes",
         CBodyBuilder(4)
             .U32(2)
             .U32(1)
             .U16(2)
             .U32(3)
             .U32(4)
             .U32(5)
             .Raw(Bytes(8, 6))
             .U16(7)
             .U32(0xAABBCCDD)
             .U16(0x1122)
             .Finish(),
         [](const CPacket& p) {
             // An event takes 4 + 2 + 4 + 4 + 4 + 8 + 2 = 28 bytes. The second one has only 6,
             // enough for dwE1 and wE2, and is still kept with zeros in the rest. The count is
             // asserted because the next lines index both events.
             ASSERT_EQ(p.m_events.size(), 2u);
             EXPECT_EQ(p.m_events[0].wE7, 7u);
             EXPECT_EQ(p.m_events[1].dwE1, 0xAABBCCDDu);
             EXPECT_EQ(p.m_events[1].wE2, 0x1122u);
             EXPECT_EQ(p.m_events[1].dwE3, 0u);
             EXPECT_EQ(p.m_strName, "Anonymous");
         }},
    });
}

// The body of every sample, cut at every length: the decoder must read it as if the missing
// bytes were zeros (numbers get them as high-order zeros, texts stop), except that a counted run
// of bytes holds only the bytes present and marks the record truncated.
TEST(CodecDecode, EveryCutBodyReadsLikeItsZeroPaddedForm)
{
    for (const SampleRecord& sample : SampleRecords()) {
        if (sample.strName == "server_buffers_longest")
            continue; // the same paths as server_buffers, 128 KiB of cuts
        Bytes body;
        ASSERT_TRUE(EncodeBody(sample.packet, body));
        // Starts at 5 because the length field takes four bytes and the kind one; a shorter body
        // has no kind and fails. The last cut lacks just one byte.
        for (size_t nCut = 5; nCut < body.size(); ++nCut) {
            SCOPED_TRACE(sample.strName + " cut at " + std::to_string(nCut));
            const Bytes cut(body.begin(), body.begin() + static_cast<ptrdiff_t>(nCut));
            Bytes padded = cut;
            // Zeros restore the full size, so each field that the cut removed reads as zero at its
            // usual place. That is the reading the cut body is held to.
            padded.resize(body.size(), 0);

            CPacket fromCut;
            CPacket fromPadded;
            const DecodeResult result = DecodeBody(cut, fromCut);
            DecodeBody(padded, fromPadded);
            EXPECT_TRUE(result.bComplete);
            // The length field in the first four bytes still gives the uncut size, so encoding the
            // record again cannot reproduce the cut body.
            EXPECT_FALSE(result.bCanonical);
            if (fromPadded.m_nKind == PK_EVENTS) {
                // Zeros describe whole zero events; a cut body simply has no more of them.
                ASSERT_LE(fromCut.m_events.size(), fromPadded.m_events.size());
                // With two events and a cut inside the first, the cut body gives one partial event
                // and the padded one gives two. The surplus zero events are dropped so that the
                // descriptions can be compared.
                fromPadded.m_events.resize(fromCut.m_events.size());
            }
            if (fromCut.m_bTruncated) {
                // Pointers are paired, not vectors, so that the resize below changes the padded
                // record itself. Each run from the cut body must be a prefix of its padded
                // counterpart, which is then shortened to match.
                for (auto [pCut, pPadded] :
                     {std::pair{&fromCut.m_data, &fromPadded.m_data}, std::pair{&fromCut.m_buf1, &fromPadded.m_buf1},
                      std::pair{&fromCut.m_buf2, &fromPadded.m_buf2}}) {
                    ASSERT_LE(pCut->size(), pPadded->size());
                    EXPECT_TRUE(std::equal(pCut->begin(), pCut->end(), pPadded->begin()));
                    pPadded->resize(pCut->size());
                }
                // The padded body had all its bytes, so its decoder set no mark. It is set here
                // because the mark is an intended difference between the two records.
                fromPadded.m_bTruncated = true;
                CTraceCapture trace;
                EXPECT_EQ(EncodeFrame(fromCut), nullptr) << "a message that never arrived whole travels on";
            }
            EXPECT_EQ(DescribeRecord(fromCut), DescribeRecord(fromPadded));
        }
    }
}

TEST(CodecDecode, ZeroCountsLeaveEmptyMembers)
{
    RunDecodeCases({
        {"digest_count_zero", CBodyBuilder(1).U32(0).Finish(), [](const CPacket& p) { EXPECT_EQ(p.m_strDigest, ""); }},
        {"viewer_left_text_count_zero", CBodyBuilder(2).U16(1).U32(0).Finish(),
         [](const CPacket& p) { EXPECT_EQ(p.m_strText, ""); }},
        {"server_text_both_texts_zero", CBodyBuilder(5).U32(0).Raw(Block(1)).U32(0).Finish(),
         [](const CPacket& p) {
             EXPECT_EQ(p.m_strInfo, "");
             EXPECT_EQ(p.m_block[0], 1u);
             EXPECT_EQ(p.m_strServer, "");
         }},
        {"server_data_length_zero_gives_empty_data_and_null_view",
         CBodyBuilder(7).U32(1).U32(2).U32(3).U32(4).U32(1).Raw(Block(0)).U32(0).Text("s").Text("i").Text("t").Finish(),
         [](const CPacket& p) {
             EXPECT_TRUE(p.m_data.empty());
             // The view is null for a data length of zero as well, so a null m_pData does not by
             // itself mean that data was lost.
             EXPECT_EQ(p.m_pData, nullptr);
             EXPECT_EQ(p.m_strServer, "s");
             EXPECT_EQ(p.m_strTail, "t");
         }},
        {"server_list_count_zero", CBodyBuilder(8).U32(0).Finish(),
         [](const CPacket& p) { EXPECT_TRUE(p.m_names.empty()); }},
        {"control_length_zero_leaves_view_null", CBodyBuilder(9).U16(0).Finish(),
         [](const CPacket& p) {
             EXPECT_TRUE(p.m_data.empty());
             EXPECT_EQ(p.m_pData, nullptr);
         }},
        {"server_buffers_empty_buffers",
         CBodyBuilder(10)
             .U32(1)
             .U32(2)
             .U32(3)
             .U32(4)
             .U32(5)
             .U16(6)
             .U16(7)
             .U16(8)
             .U16(9)
             .U16(0)
             .U32(10)
             .U16(0)
             .U32(11)
             .Text("s")
             .Finish(),
         [](const CPacket& p) {
             EXPECT_TRUE(p.m_buf1.empty());
             EXPECT_TRUE(p.m_buf2.empty());
             // An empty buffer still takes the two bytes of its count. If they were not consumed,
             // this number and the ones after it would be read from the wrong place.
             EXPECT_EQ(p.m_dwAfter1, 10u);
             EXPECT_EQ(p.m_dwAfter2, 11u);
             EXPECT_EQ(p.m_strServer, "s");
         }},
        {"events_count_zero_then_name", CBodyBuilder(4).U32(0).Text("srv").Finish(),
         [](const CPacket& p) {
             EXPECT_TRUE(p.m_events.empty());
             EXPECT_EQ(p.m_strName, "srv");
         }},
    });
}

// A NUL cuts the text, but the whole counted run is consumed: the fields after it still line up.
TEST(CodecDecode, NulCutsTextsAndTheFieldsAfterStillLineUp)
{
    using namespace std::string_view_literals;
    // The sv suffix keeps the NUL and what follows it in the literal. "ab\0cd" is written with
    // count 5 and takes 4 + 5 = 9 bytes of the body, though only "ab" is kept.
    RunDecodeCases({
        {"viewer_left_text", CBodyBuilder(2).U16(3).Text("ab\0cd"sv).Finish(),
         [](const CPacket& p) {
             EXPECT_EQ(p.m_wCode, 3u);
             EXPECT_EQ(p.m_strText, "ab");
         }},
        {"leading_nul_gives_empty_text", CBodyBuilder(1).Text("\0abc"sv).Finish(),
         [](const CPacket& p) { EXPECT_EQ(p.m_strDigest, ""); }},
        {"server_text_info_then_block_and_server",
         CBodyBuilder(5).Text("in\0fo"sv).Raw(Block(0x40)).Text("srv").Finish(),
         [](const CPacket& p) {
             EXPECT_EQ(p.m_strInfo, "in");
             // The last block byte is 0x40 + 15 = 0x4F only if reading went on behind all five
             // text bytes and not behind the NUL.
             EXPECT_EQ(p.m_block[15], 0x4Fu);
             EXPECT_EQ(p.m_strServer, "srv");
         }},
        {"login_digest_then_name_and_role", CBodyBuilder(6).Text("dig\0est"sv).Text("nm\0x"sv).U32(5).Finish(),
         [](const CPacket& p) {
             EXPECT_EQ(p.m_strDigest, "dig");
             EXPECT_EQ(p.m_strName, "nm");
             // Two cut texts stand before the role, so stopping at either NUL would shift this
             // number.
             EXPECT_EQ(p.m_nRole, 5);
         }},
        {"server_data_three_texts",
         CBodyBuilder(7)
             .U32(1)
             .U32(2)
             .U32(3)
             .U32(4)
             .U32(1)
             .Raw(Block(0))
             .U32(1)
             .U8(0xEE)
             .Text("s\0x"sv)
             .Text("i\0y"sv)
             .Text("t\0z"sv)
             .Finish(),
         [](const CPacket& p) {
             EXPECT_EQ(p.m_data, Bytes{0xEE});
             EXPECT_EQ(p.m_strServer, "s");
             EXPECT_EQ(p.m_strInfo, "i");
             EXPECT_EQ(p.m_strTail, "t");
         }},
        {"server_list_names", CBodyBuilder(8).U32(2).Text("a\0b"sv).Text("c").Finish(),
         [](const CPacket& p) {
             EXPECT_EQ(p.m_names, (std::vector<std::string>{"a", "c"}));
         }},
        {"events_name", CBodyBuilder(4).U32(0).Text("srv\0x"sv).Finish(),
         [](const CPacket& p) { EXPECT_EQ(p.m_strName, "srv"); }},
    });
}

TEST(CodecDecode, EmptyNamesOfEventsAndLoginReadAsAnonymous)
{
    RunDecodeCases({
        {"login_name_count_zero", CBodyBuilder(6).Text("d").U32(0).U32(1).Finish(),
         [](const CPacket& p) {
             EXPECT_EQ(p.m_strName, "Anonymous");
             // The zero count is consumed before the default name is put in, so the role behind it
             // is still read.
             EXPECT_EQ(p.m_nRole, 1);
         }},
        {"events_name_count_zero", CBodyBuilder(4).U32(0).U32(0).Finish(),
         [](const CPacket& p) { EXPECT_EQ(p.m_strName, "Anonymous"); }},
        {"login_ends_after_kind", CBodyBuilder(6).Finish(),
         [](const CPacket& p) {
             EXPECT_EQ(p.m_strDigest, "");
             EXPECT_EQ(p.m_strName, "Anonymous");
             EXPECT_EQ(p.m_nRole, 0);
         }},
        {"events_ends_after_kind", CBodyBuilder(4).Finish(),
         [](const CPacket& p) {
             EXPECT_TRUE(p.m_events.empty());
             EXPECT_EQ(p.m_strName, "Anonymous");
         }},
        {"login_name_given_is_kept", CBodyBuilder(6).Text("d").Text("Bob").U32(0).Finish(),
         [](const CPacket& p) { EXPECT_EQ(p.m_strName, "Bob"); }},
        {"server_text_server_empty_is_not_anonymous", CBodyBuilder(5).U32(0).Raw(Block(0)).U32(0).Finish(),
         [](const CPacket& p) { EXPECT_EQ(p.m_strServer, ""); }},
    });
}

TEST(CodecDecode, EmptyServerListNamesAreSkipped)
{
    // The count tells how many entries to read, not how many names are kept: three entries with an
    // empty one in the middle give two names. Positions in m_names therefore need not match
    // positions in the body.
    RunDecodeCases({
        {"a_empty_b", CBodyBuilder(8).U32(3).Text("a").Text("").Text("b").Finish(),
         [](const CPacket& p) {
             EXPECT_EQ(p.m_names, (std::vector<std::string>{"a", "b"}));
         }},
        {"all_empty", CBodyBuilder(8).U32(2).U32(0).U32(0).Finish(),
         [](const CPacket& p) { EXPECT_TRUE(p.m_names.empty()); }},
        {"count_larger_than_names_present", CBodyBuilder(8).U32(5).Text("a").Finish(),
         [](const CPacket& p) { EXPECT_EQ(p.m_names, std::vector<std::string>{"a"}); }},
    });
}

TEST(CodecDecode, ExtraTravelsOnlyWhenFlagIsZero)
{
    // The flag and the extra number are chosen separately, so the layout written here does not
    // depend on the decoder's own rule.
    auto body = [](uint32_t dwFlag, bool bWithExtra) {
        CBodyBuilder b(7);
        // Each value repeats the letter of its field, so two fields read in the wrong order show
        // at once.
        b.U32(0xB).U32(0xD).U32(0xA).U32(0xC).U32(dwFlag).Raw(Block(0x10));
        if (bWithExtra)
            b.U32(0xE0E0E0E0u);
        return b.U32(2).Raw(Bytes{0x21, 0x22}).Text("srv").Text("inf").Text("tl").Finish();
    };
    // These fields stand behind the optional number and fail if it is read wrongly. With flag 1, a
    // needless read would take the length 2 as the extra number and then 21 22 03 00 as the
    // length, which is 0x00032221 or 205,345 bytes.
    auto expectRest = [](const CPacket& p) {
        EXPECT_EQ(p.m_dwB, 0xBu);
        EXPECT_EQ(p.m_dwD, 0xDu);
        EXPECT_EQ(p.m_dwA, 0xAu);
        EXPECT_EQ(p.m_dwC, 0xCu);
        EXPECT_EQ(p.m_data, (Bytes{0x21, 0x22}));
        EXPECT_EQ(p.m_strServer, "srv");
        EXPECT_EQ(p.m_strInfo, "inf");
        EXPECT_EQ(p.m_strTail, "tl");
    };
    RunDecodeCases({
        {"flag_zero_reads_extra", body(0, true),
         [&](const CPacket& p) {
             EXPECT_EQ(p.m_dwExtra, 0xE0E0E0E0u);
             expectRest(p);
         }},
        {"flag_one_data_length_follows_block", body(1, false),
         [&](const CPacket& p) {
             EXPECT_EQ(p.m_dwFlag, 1u);
             EXPECT_EQ(p.m_dwExtra, 0u);
             expectRest(p);
         }},
        {"flag_high_bit_only_is_not_zero", body(0x80000000u, false),
         [&](const CPacket& p) {
             // All 32 bits of the flag count: a test of the low bit or of the low half would take
             // this value for zero.
             EXPECT_EQ(p.m_dwExtra, 0u);
             expectRest(p);
         }},
    });
}

TEST(CodecDecode, UnknownKindsAndKindlessBodiesFailKeepingTheKind)
{
    // The kind is the fifth byte, after the four of the length field. In the four-byte row the 5
    // therefore belongs to the length, and the kind stays 0 as in the empty body.
    RunDecodeCases(
        {
            {"kind_0", CBodyBuilder(0).U32(7).Finish(), [](const CPacket& p) { EXPECT_EQ(p.m_nKind, 0u); }},
            {"kind_11", CBodyBuilder(11).Text("x").Finish(), [](const CPacket& p) { EXPECT_EQ(p.m_nKind, 11u); }},
            {"kind_255", CBodyBuilder(255).Finish(), [](const CPacket& p) { EXPECT_EQ(p.m_nKind, 255u); }},
            {"empty_body", Bytes{}, [](const CPacket& p) { EXPECT_EQ(p.m_nKind, 0u); }},
            {"one_byte_body", Bytes{3}, [](const CPacket& p) { EXPECT_EQ(p.m_nKind, 0u); }},
            {"four_byte_body", Bytes{5, 0, 0, 0}, [](const CPacket& p) { EXPECT_EQ(p.m_nKind, 0u); }},
        },
        false);
}

// A text count negative as a signed 32-bit number ends decoding; what came before stays.
TEST(CodecDecode, NegativeTextCountsFailKeepingEarlierFields)
{
    // As a signed number 0xFFFFFFFE is -2 and 0x80000000 is the lowest value there is. Such a
    // count ends decoding, whereas a positive count that is too large just takes the rest of the
    // body.
    RunDecodeCases(
        {
            {"digest_count_high_bit", CBodyBuilder(1).U32(0x80000000u).Raw("abc").Finish(),
             [](const CPacket& p) {
                 EXPECT_EQ(p.m_nKind, PK_DIGEST);
                 EXPECT_EQ(p.m_strDigest, "");
             }},
            {"viewer_left_keeps_code", CBodyBuilder(2).U16(9).U32(0xFFFFFFFFu).Finish(),
             [](const CPacket& p) { EXPECT_EQ(p.m_wCode, 9u); }},
            {"server_text_keeps_info_and_block", CBodyBuilder(5).Text("inf").Raw(Block(3)).U32(0xFFFFFFFEu).Finish(),
             [](const CPacket& p) {
                 EXPECT_EQ(p.m_strInfo, "inf");
                 EXPECT_EQ(p.m_block[0], 3u);
                 EXPECT_EQ(p.m_strServer, "");
             }},
            {"login_name_keeps_digest_role_unread", CBodyBuilder(6).Text("dig").U32(0x80000001u).U32(4).Finish(),
             [](const CPacket& p) {
                 EXPECT_EQ(p.m_strDigest, "dig");
                 // The four bytes of the role are in the body, but decoding ended at the name, so
                 // the field keeps its initial zero.
                 EXPECT_EQ(p.m_nRole, 0);
             }},
            {"events_name_keeps_events",
             CBodyBuilder(4)
                 .U32(1)
                 .U32(1)
                 .U16(2)
                 .U32(3)
                 .U32(4)
                 .U32(5)
                 .Raw(Bytes(8, 6))
                 .U16(7)
                 .U32(0x90000000u)
                 .Finish(),
             [](const CPacket& p) {
                 // The bad count belongs to the name behind the events, so the one whole event
                 // must still be there.
                 ASSERT_EQ(p.m_events.size(), 1u);
                 EXPECT_EQ(p.m_events[0].dwE5, 5u);
             }},
            {"server_list_second_name_keeps_first",
             CBodyBuilder(8).U32(3).Text("a").U32(0xFFFFFFFFu).Text("c").Finish(),
             [](const CPacket& p) { EXPECT_EQ(p.m_names, std::vector<std::string>{"a"}); }},
            {"server_data_tail_keeps_data",
             CBodyBuilder(7)
                 .U32(1)
                 .U32(2)
                 .U32(3)
                 .U32(4)
                 .U32(1)
                 .Raw(Block(0))
                 .U32(1)
                 .U8(0x42)
                 .Text("s")
                 .Text("i")
                 .U32(0x80000000u)
                 .Finish(),
             [](const CPacket& p) {
                 EXPECT_EQ(p.m_data, Bytes{0x42});
                 // The view must point into the packet's own data after a failure too, since the
                 // data was read in full before the bad count.
                 EXPECT_EQ(p.DataBytes(), p.m_data.data());
                 EXPECT_EQ(p.m_strInfo, "i");
             }},
            {"server_buffers_server_keeps_buffers",
             CBodyBuilder(10)
                 .U32(1)
                 .U32(2)
                 .U32(3)
                 .U32(4)
                 .U32(5)
                 .U16(6)
                 .U16(7)
                 .U16(8)
                 .U16(9)
                 .Bytes16({1})
                 .U32(10)
                 .Bytes16({2})
                 .U32(11)
                 .U32(0xFFFFFFFFu)
                 .Finish(),
             [](const CPacket& p) {
                 EXPECT_EQ(p.m_buf1, Bytes{1});
                 EXPECT_EQ(p.m_buf2, Bytes{2});
                 // This number lies directly before the bad count, so it shows that nothing
                 // already read is thrown away.
                 EXPECT_EQ(p.m_dwAfter2, 11u);
             }},
        },
        false);
}

// Peak heap request while the probe is armed (AllocationProbe.cpp).
size_t LargestAllocationDuring(const std::function<void()>& work);

// Counts a body cannot back must cost neither time nor memory: the decoder stops where the body
// ends and reserves only what the body can describe.
TEST(CodecDecode, HugeCountsInTinyBodiesStopAtTheEndOfTheBody)
{
    struct Case {
        const char* pszFault;
        Bytes body;
        // Events or names to be kept, depending on the kind of the body. Partial events count,
        // while names with a count of zero do not.
        size_t nExpectedItems;
    };
    const std::vector<Case> cases = {
        {"events_count_max_empty_rest", CBodyBuilder(4).U32(0xFFFFFFFFu).Finish(), 0},
        {"events_count_max_one_event",
         CBodyBuilder(4).U32(0xFFFFFFFFu).U32(1).U16(2).U32(3).U32(4).U32(5).Raw(Bytes(8, 6)).U16(7).Finish(), 1},
        {"events_count_high_bit_few_bytes", CBodyBuilder(4).U32(0x80000000u).Raw("abc").Finish(), 1},
        {"names_count_max_empty_rest", CBodyBuilder(8).U32(0xFFFFFFFFu).Finish(), 0},
        {"names_count_max_one_name", CBodyBuilder(8).U32(0xFFFFFFFFu).Text("a").Finish(), 1},
        {"names_count_max_zero_counts", CBodyBuilder(8).U32(0xFFFFFFFFu).U32(0).U32(0).Finish(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszFault);
        CPacket packet;
        DecodeResult result;
        // The packet and the trace text are made before the probe is armed, so their own
        // allocations are not measured. The probe notes the largest single request, not the sum.
        const size_t nLargest = LargestAllocationDuring([&] { result = DecodeBody(c.body, packet); });
        EXPECT_TRUE(result.bComplete);
        EXPECT_FALSE(result.bCanonical);
        // A reservation by the announced count of 4,294,967,295 entries would ask for gigabytes at
        // once, so 4096 bytes leaves ample room for small requests and still catches it.
        EXPECT_LE(nLargest, 4096u);
        EXPECT_EQ(packet.m_nKind == PK_EVENTS ? packet.m_events.size() : packet.m_names.size(), c.nExpectedItems);
        // The bodies here hold at most one event of 28 bytes or a part of one, so the reserved
        // room must follow the bytes present. For the name lists the event vector is simply empty.
        EXPECT_LE(packet.m_events.capacity(), 4u);
    }
}

// The data length of a PK_SERVER_DATA is held to what a body within the limit can carry: 57 bytes
// besides the data with a non-zero flag, 61 with flag 0. Within it, a body that ends right after
// the length holds no data at all.
TEST(CodecDecode, ServerDataLengthIsHeldToTheBodyLimit)
{
    constexpr uint32_t kLimit = 4096;
    struct Case {
        const char* pszFault;
        uint32_t dwFlag;
        uint32_t nDataLen;
        bool bAccepted;
    };
    // The 57 bytes are 5 for length field and kind, 20 for five numbers, 16 for the block, 4 for
    // the data length and 12 for three text counts. The limits are thus 4096 - 57 = 4039 and, with
    // the extra number, 4035. In 32 bits 0xFFFFFFFF + 57 would wrap to 56 and seem to fit, so the
    // check must not add that way.
    const std::vector<Case> cases = {
        {"flag_set_largest_fitting", 1, kLimit - 57, true},       {"flag_set_one_over", 1, kLimit - 56, false},
        {"flag_zero_largest_fitting", 0, kLimit - 61, true},      {"flag_zero_one_over", 0, kLimit - 60, false},
        {"length_max_u32_no_wrap_around", 1, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszFault);
        CBodyBuilder b(7);
        b.U32(1).U32(2).U32(3).U32(4).U32(c.dwFlag).Raw(Block(0));
        if (c.dwFlag == 0)
            b.U32(9);
        // Ends right behind the length: the limit is judged by what the length announces, not by
        // the bytes that follow.
        const Bytes body = b.U32(c.nDataLen).Finish();
        CTraceCapture trace;
        CPacket packet;
        const DecodeResult result = DecodeBody(body, packet, kLimit);
        EXPECT_EQ(result.bComplete, c.bAccepted);
        EXPECT_EQ(trace.FailureLines(), c.bAccepted ? 0u : 1u);
        EXPECT_EQ(packet.m_nKind, PK_SERVER_DATA);
        EXPECT_TRUE(packet.m_data.empty());
        // An accepted length without its data marks the record truncated. A refused length ends
        // decoding before any data is looked for, so the mark stays off.
        EXPECT_EQ(packet.m_bTruncated, c.bAccepted);
        // A record must not claim data it does not hold.
        CTraceCapture encodeTrace;
        // Must hold for the refused rows as well, where m_bTruncated is false and gives no
        // warning.
        EXPECT_EQ(EncodeFrame(packet), nullptr);
    }
}

TEST(CodecDecode, EventsAreStampedWithTheReceiverClock)
{
    // The 56 zero bytes are two events of 28 bytes. The body has no field for the stamp, so
    // dwStamp can only come from the decoder.
    const Bytes body = CBodyBuilder(4).U32(2).Fill(56, 0).Text("s").Finish();
    CPacket packet;
    ASSERT_TRUE(DecodeBody(body, packet).bComplete);
    ASSERT_EQ(packet.m_events.size(), 2u);
    // Milliseconds since the process started: never behind each other, and a test binary is
    // never hours old.
    EXPECT_LE(packet.m_events[0].dwStamp, packet.m_events[1].dwStamp);
    // The bound is one day, 86,400,000 milliseconds, which fits easily in 32 bits.
    EXPECT_LT(packet.m_events[1].dwStamp, 24u * 3600 * 1000);
}

TEST(CodecDecodeFrame, FramesThatNeverArrivedWholeYieldNoRecord)
{
    struct Case {
        const char* pszFault;
        SharedFrame frame;
    };
    // A frame starts with a four-byte little-endian length, followed by that much cipher text. The
    // rows lack the frame, part of the length, any text, and six of the nine bytes announced.
    const std::vector<Case> cases = {
        {"null_frame", nullptr},
        {"prefix_cut", std::make_shared<Frame>(Frame{1, 0})},
        {"cipher_length_zero", std::make_shared<Frame>(Frame{0, 0, 0, 0})},
        {"cipher_text_shorter_than_length", std::make_shared<Frame>(Frame{9, 0, 0, 0, 1, 2, 3})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszFault);
        CTraceCapture trace;
        CPacket packet;
        EXPECT_FALSE(DecodeFrame(c.frame, packet));
        EXPECT_EQ(packet.m_nKind, 0u);
        // A broken frame is reported by the return value alone. The trace line belongs to bodies
        // that were deciphered but could not be decoded.
        EXPECT_TRUE(trace.Lines().empty());
    }
}

TEST(CodecDecodeFrame, UnknownKindInAFrameIsARecordOfThatKind)
{
    for (uint8_t nKind : {uint8_t{0}, uint8_t{11}}) {
        // Converted to int because a uint8_t would be printed as a character.
        SCOPED_TRACE(int(nKind));
        CTraceCapture trace;
        CPacket packet;
        // True means that the frame arrived whole, not that its body made sense. A caller has to
        // look at m_nKind before using the record.
        EXPECT_TRUE(DecodeFrame(FrameOfBody(CBodyBuilder(nKind).Finish()), packet));
        EXPECT_EQ(packet.m_nKind, nKind);
        // Without a source frame the forwarding shortcut does not apply, so a body that failed to
        // decode is not passed on as it came.
        EXPECT_EQ(packet.m_sourceFrame, nullptr);
        EXPECT_EQ(trace.FailureLines(), 1u);
    }
}

TEST(CodecDecodeFrame, ShortBodyInAFrameReadsAsKindZero)
{
    CTraceCapture trace;
    CPacket packet;
    // The frame is whole but its body has three bytes, too few even for the length field. The 4 is
    // therefore not taken as a kind, and the result is a record of kind 0.
    EXPECT_TRUE(DecodeFrame(FrameOfBody(Bytes{4, 0, 0}), packet));
    EXPECT_EQ(packet.m_nKind, 0u);
    EXPECT_EQ(trace.FailureLines(), 1u);
}
