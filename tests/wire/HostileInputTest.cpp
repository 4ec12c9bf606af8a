// What a hostile peer can make the wire code spend: counts and lengths are claims, so memory,
// work and output stay within a small constant of the bytes it actually sent; and what decoding
// makes of its texts survives being encoded again.

#include "WireTestSupport.h"
#include "wire/FrameReader.h"

#include <gtest/gtest.h>

// Peak heap request while the probe is armed (AllocationProbe.cpp).
size_t LargestAllocationDuring(const std::function<void()>& work);

namespace {

// A kind 7 header with a non-zero flag (no m_dwExtra), up to and including the data length.
CBodyBuilder ServerDataHeader(uint32_t nDataLen)
{
    CBodyBuilder b(PK_SERVER_DATA);
    b.U32(1).U32(2).U32(3).U32(4).U32(1).Fill(16, 0xB7).U32(nDataLen);
    return b;
}

CBodyBuilder BuffersHeader()
{
    CBodyBuilder b(PK_SERVER_BUFFERS);
    b.U32(1).U32(2).U32(3).U32(4).U32(5).U16(6).U16(7).U16(8).U16(9);
    return b;
}

// Every text of a record, for finding out where decoding put what.
std::vector<std::string> NamesOf(const CPacket& packet)
{
    std::vector<std::string> names = packet.m_names;
    names.push_back(packet.m_strName);
    return names;
}

} // namespace

// A body that ends a few bytes after a huge count: 62 bytes on the wire claiming 64 MiB - 100
// bytes of screen data used to reserve and zero-fill the whole claim, and forwarding it sent a
// 64 MiB frame to every viewer. A run the body ends inside keeps the bytes present, and the record
// never travels (one trace line, like any record that cannot be encoded).
TEST(HostileInput, ShortCountedRunsCostOnlyWhatArrived)
{
    struct Case {
        const char* pszFault;
        Bytes body;
    };
    const std::vector<Case> cases = {
        {"server_data_claiming_64_MiB_in_a_62_byte_frame",
         ServerDataHeader(64u * 1024 * 1024 - 100).Fill(13, 0x42).Finish()},
        {"server_data_claiming_what_the_limit_allows", ServerDataHeader(kDefaultMaxFrameBytes - 57).Finish()},
        {"server_data_one_byte_short", ServerDataHeader(8).Fill(7, 0x42).Finish()},
        {"control_payload_claiming_65535", CBodyBuilder(PK_CONTROL).U16(0xFFFF).Raw(Bytes{0, 0, 0, 0, 1, 0}).Finish()},
        {"first_buffer_claiming_65535", BuffersHeader().U16(0xFFFF).Raw(Bytes{1, 2}).Finish()},
        {"second_buffer_claiming_65535", BuffersHeader().Bytes16({1}).U32(2).U16(0xFFFF).Raw(Bytes{3}).Finish()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszFault);
        const SharedFrame frame = FrameOfBody(c.body);
        CPacket packet;
        const size_t nLargest = LargestAllocationDuring([&] { DecodeFrame(frame, packet); });
        EXPECT_LE(nLargest, 4096u);
        EXPECT_LE(packet.m_data.size() + packet.m_buf1.size() + packet.m_buf2.size(), c.body.size());
        EXPECT_EQ(packet.m_sourceFrame, nullptr);

        CTraceCapture trace;
        SharedFrame forwarded;
        const size_t nLargestOut = LargestAllocationDuring([&] { forwarded = EncodeFrame(packet); });
        EXPECT_TRUE(forwarded == nullptr)
            << "forwarded as a frame of " << (forwarded ? forwarded->size() : 0) << " bytes";
        EXPECT_LE(nLargestOut, 4096u);
        EXPECT_EQ(trace.FailureLines(), 1u);
    }
}

// A text whose first byte is NUL is empty once decoded, but kept its count: encoded again it had
// count 0 and decoded as something else (a name of kinds 4 and 6 became "Anonymous", a server
// list name vanished), and a peer could log in under the empty name. The rule for empty names now
// looks at the text, as encoding does.
TEST(HostileInput, NulFirstNamesReadLikeEmptyOnes)
{
    using namespace std::string_view_literals;
    struct Case {
        const char* pszFault;
        Bytes body;
        std::vector<std::string> expectedNames; // m_names..., then m_strName
    };
    const std::string strDigest(32, 'a');
    const std::vector<Case> cases = {
        {"login_under_the_empty_name",
         CBodyBuilder(PK_LOGIN).Text(strDigest).Text("\0abc"sv).U32(1).Finish(),
         {"Anonymous"}},
        {"login_name_a_lone_nul", CBodyBuilder(PK_LOGIN).Text(strDigest).Text("\0"sv).U32(0).Finish(), {"Anonymous"}},
        {"login_name_count_negative", CBodyBuilder(PK_LOGIN).Text(strDigest).U32(0x80000000u).Finish(), {"Anonymous"}},
        {"events_for_the_empty_name", CBodyBuilder(PK_EVENTS).U32(0).Text("\0srv"sv).Finish(), {"Anonymous"}},
        {"server_list_name_nul_first",
         CBodyBuilder(PK_SERVER_LIST).U32(3).Text("a").Text("\0b"sv).Text("c").Finish(),
         {"a", "c", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszFault);
        CTraceCapture trace;
        const CPacket packet = DecodeBodyAsFrame(c.body);
        EXPECT_EQ(NamesOf(packet), c.expectedNames);

        Bytes again;
        ASSERT_TRUE(EncodeBody(packet, again));
        CPacket reread;
        EXPECT_TRUE(DecodeBody(again, reread).bComplete);
        EXPECT_EQ(DescribeRecord(reread), DescribeRecord(packet));
    }
}

// Decode, encode, decode gives the record of the first decode, whatever the body: every sample
// cut at every length, and with each of its texts made to start with a NUL.
TEST(HostileInput, DecodeEncodeDecodeIsAFixedPoint)
{
    std::vector<std::pair<std::string, Bytes>> bodies;
    for (const SampleRecord& sample : SampleRecords()) {
        if (sample.strName == "server_buffers_longest")
            continue; // the same paths as server_buffers, 128 KiB of cuts
        Bytes body;
        ASSERT_TRUE(EncodeBody(sample.packet, body));
        for (size_t nCut = 0; nCut <= body.size(); ++nCut)
            bodies.emplace_back(sample.strName + " cut at " + std::to_string(nCut),
                                Bytes(body.begin(), body.begin() + static_cast<ptrdiff_t>(nCut)));
        // A NUL over the first byte of a text: wherever a 4-byte count of 1..255 is followed by a
        // byte other than NUL. Blind as that is, it covers every text of the samples.
        for (size_t i = 5; i + 4 < body.size(); ++i) {
            if (body[i] != 0 && body[i + 1] == 0 && body[i + 2] == 0 && body[i + 3] == 0 && body[i + 4] != 0) {
                Bytes mutated = body;
                mutated[i + 4] = 0;
                bodies.emplace_back(sample.strName + " NUL at " + std::to_string(i + 4), mutated);
            }
        }
    }
    CTraceCapture trace;
    for (const auto& [strName, body] : bodies) {
        SCOPED_TRACE(strName);
        CPacket first;
        DecodeBody(body, first);
        Bytes encoded;
        if (!EncodeBody(first, encoded))
            continue; // a record that cannot travel has no second decode
        CPacket second;
        const DecodeResult result = DecodeBody(encoded, second);
        EXPECT_TRUE(result.bComplete);
        EXPECT_TRUE(result.bCanonical);
        EXPECT_EQ(DescribeRecord(second), DescribeRecord(first));
    }
}

// The 4-byte prefix of a 64 MiB frame used to allocate and zero-fill the whole frame at once, held
// for as long as the sender trickled bytes. What the reader holds now grows with what arrived.
TEST(HostileInput, AnAnnouncedFrameReservesOnlyWhatArrives)
{
    constexpr uint32_t kAnnounced = 64u * 1024 * 1024;
    CFrameReader reader(kDefaultMaxFrameBytes);
    const Bytes start = {0x00, 0x00, 0x00, 0x04, 0x55};
    static_assert(kAnnounced == 0x04000000u);
    SharedFrame frame;
    EXPECT_LE(LargestAllocationDuring([&] { reader.Feed(start, frame); }), 64u * 1024 + 64);
    EXPECT_TRUE(reader.InFrame());

    // 1 MiB more, in pieces, half through the body space and half through Feed: no single
    // allocation is larger than what has arrived.
    const Bytes piece(4096, 0x66);
    size_t nSent = 1;
    size_t nWorst = 0;
    for (int i = 0; i < 256; ++i) {
        size_t nLargest = 0;
        if (i % 2 == 0) {
            nLargest = LargestAllocationDuring([&] {
                const std::span<uint8_t> space = reader.BodySpace();
                const size_t n = std::min(space.size(), piece.size());
                std::copy_n(piece.begin(), n, space.begin());
                reader.CommitBody(n);
                nSent += n;
            });
        } else {
            nLargest = LargestAllocationDuring([&] { nSent += reader.Feed(piece, frame); });
        }
        EXPECT_FALSE(frame);
        nWorst = std::max(nWorst, nLargest > nSent ? nLargest - nSent : 0);
    }
    EXPECT_GT(nSent, 1000000u);
    EXPECT_LE(nWorst, 64u * 1024 + 64) << "an allocation ran ahead of the bytes received";
}

// A burst of malformed frames from one peer gives the trace line once, not once a frame: the next
// line, an interval later, says how many there were.
TEST(HostileInput, ABurstOfMalformedFramesGivesOneTraceLine)
{
    const SharedFrame unknownKind = FrameOfBody(CBodyBuilder(11).Finish());
    std::vector<std::string> lines;
    DebugTraceSink previous = SetDebugTraceSink([&lines](std::string_view str) { lines.emplace_back(str); });
    for (int i = 0; i < 200; ++i) {
        CPacket packet;
        DecodeFrame(unknownKind, packet);
    }
    SetDebugTraceSink(std::move(previous));
    EXPECT_LE(lines.size(), 1u);
    for (const std::string& str : lines)
        EXPECT_EQ(str, kCodecFailureLine);
}
