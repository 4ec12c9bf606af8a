// The records the test peer builds travel as meant: they encode, and decode to the same fields.

#include "testpeer/PeerMessages.h"
#include "wire/Codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes and decodes with one fresh cipher object, so both directions use the same key. A failed
// encode is recorded with EXPECT, because ASSERT can only be used in functions returning void; the
// null frame is then not decoded and the caller gets a default-constructed CPacket. A failed
// decode is not reported here and shows only in the field comparisons made by the callers.
CPacket RoundTrip(const CPacket& packet)
{
    CCipher cipher;
    const SharedFrame frame = EncodeFrame(packet, cipher);
    EXPECT_TRUE(frame) << "the record could not be encoded";
    CPacket decoded;
    if (frame)
        DecodeFrame(frame, decoded, cipher);
    return decoded;
}

// Copies a record's pointer-and-length view into a vector so that it can be compared by value. A
// null pointer gives an empty vector whatever the length says.
Bytes DataOf(const uint8_t* pData, size_t nLength)
{
    return pData ? Bytes(pData, pData + nLength) : Bytes();
}

// One row of the table: build makes the record, and check gets both that record and its decoded
// copy. pszFault words the failure rather than the success, so the trace of a failing row reads as
// what went wrong.
struct BuilderCase {
    const char* pszFault;
    std::function<CPacket()> build;
    std::function<void(const CPacket& built, const CPacket& decoded)> check;
};

TEST(PeerMessageBuilders, RecordsRoundTripThroughTheCodec)
{
    // The row lambdas capture this by reference, so it has to live until the loop below has run
    // them.
    const Bytes data = PatternBytes(3000, 7);
    const BuilderCase cases[] = {
        {"server data without its data view, or fields in the wrong members",
         [&] { return MakeServerData("srv", data, "info", 0, 0x1234, "tail"); },
         [&](const CPacket& built, const CPacket& decoded) {
             // The view must point into the record's own vector, not into the caller's data, which
             // the record may outlive.
             EXPECT_EQ(built.DataBytes(), built.m_data.data());
             EXPECT_EQ(decoded.m_nKind, PK_SERVER_DATA);
             EXPECT_EQ(decoded.m_strServer, "srv");
             EXPECT_EQ(decoded.m_strInfo, "info");
             EXPECT_EQ(decoded.m_strTail, "tail");
             EXPECT_EQ(decoded.m_dwExtra, 0x1234u);
             EXPECT_EQ(DataOf(decoded.DataBytes(), decoded.m_nDataLen), data);
         }},
        {"server data with a flag still carrying the extra value",
         [&] { return MakeServerData("srv", {}, "", 1, 0x1234); },
         [&](const CPacket& built, const CPacket& decoded) {
             // Empty data must leave the view null rather than pointing at an empty vector.
             EXPECT_EQ(built.m_pData, nullptr);
             EXPECT_EQ(decoded.m_dwFlag, 1u);
             // The builder was given 0x1234, but with flag 1 it arrives as 0; the row above, with
             // flag 0, keeps it.
             EXPECT_EQ(decoded.m_dwExtra, 0u);
             EXPECT_EQ(decoded.m_nDataLen, 0u);
         }},
        {"server text losing its block",
         [&] {
             std::array<uint8_t, 16> block{};
             // Only the first and last of the 16 bytes are set, so a block that is shifted or cut
             // short no longer matches.
             block[0] = 0x11;
             block[15] = 0xFF;
             return MakeServerText("srv", "hello", block);
         },
         [&](const CPacket& built, const CPacket& decoded) {
             EXPECT_EQ(decoded.m_nKind, PK_SERVER_TEXT);
             EXPECT_EQ(decoded.m_strInfo, "hello");
             EXPECT_EQ(decoded.m_strServer, "srv");
             EXPECT_EQ(decoded.m_block, built.m_block);
         }},
        {"server buffers swapped or lost",
         [&] {
             // The buffers differ in length and content, three bytes against one, so a swap cannot
             // go unnoticed.
             return MakeServerBuffers("srv", Bytes{1, 2, 3}, Bytes{4});
         },
         [&](const CPacket&, const CPacket& decoded) {
             EXPECT_EQ(decoded.m_nKind, PK_SERVER_BUFFERS);
             EXPECT_EQ(decoded.m_buf1, (Bytes{1, 2, 3}));
             EXPECT_EQ(decoded.m_buf2, (Bytes{4}));
             EXPECT_EQ(decoded.m_strServer, "srv");
         }},
        {"events reordered, lost or naming the wrong server", [&] { return MakeEvents("srv", SampleEvents(5)); },
         [&](const CPacket& built, const CPacket& decoded) {
             EXPECT_EQ(decoded.m_nKind, PK_EVENTS);
             EXPECT_EQ(decoded.m_strName, "srv");
             // ASSERT leaves this lambda when the counts differ, which keeps the indexing below
             // within both vectors.
             ASSERT_EQ(decoded.m_events.size(), built.m_events.size());
             for (size_t i = 0; i < built.m_events.size(); ++i) {
                 // A copy, because the built record is const and the stamp must be levelled before
                 // whole events are compared.
                 PacketEvent expected = built.m_events[i];
                 expected.dwStamp = decoded.m_events[i].dwStamp; // the receiver's clock, not sent
                 EXPECT_EQ(decoded.m_events[i], expected) << "event " << i;
             }
         }},
        {"control without its payload view", [&] { return MakeControl(5, CTL_JOIN, "srv", "me", Bytes{0xEE}); },
         [&](const CPacket& built, const CPacket& decoded) {
             EXPECT_EQ(built.DataBytes(), built.m_data.data());
             EXPECT_EQ(built.m_wDataLen, built.m_data.size());
             EXPECT_EQ(decoded.m_nKind, PK_CONTROL);
             // A control payload is measured by m_wDataLen, where server data uses m_nDataLen.
             EXPECT_EQ(DataOf(decoded.DataBytes(), decoded.m_wDataLen), built.m_data);
         }},
        {"login fields in the wrong members", [&] { return MakeLogin("me", 7, "0123456789abcdef0123456789abcdef"); },
         [&](const CPacket&, const CPacket& decoded) {
             EXPECT_EQ(decoded.m_nKind, PK_LOGIN);
             EXPECT_EQ(decoded.m_strName, "me");
             EXPECT_EQ(decoded.m_nRole, 7);
             EXPECT_EQ(decoded.m_strDigest, "0123456789abcdef0123456789abcdef");
         }},
    };
    for (const BuilderCase& row : cases) {
        SCOPED_TRACE(row.pszFault);
        // Held in a variable because check compares it with the decoded copy, and its view points
        // into its own storage.
        const CPacket built = row.build();
        row.check(built, RoundTrip(built));
    }
}

TEST(PeerMessageBuilders, ACopiedRecordViewsItsOwnData)
{
    // Declared outside the block so that it outlives the original. If copying only took over the
    // pointer, the view would now refer to freed memory; it must be aimed at the copy's own m_data
    // instead.
    CPacket copy;
    {
        const CPacket original = MakeServerData("srv", PatternBytes(64));
        copy = original;
    }
    EXPECT_EQ(copy.DataBytes(), copy.m_data.data());
    EXPECT_EQ(RoundTrip(copy).m_data, PatternBytes(64));
}

TEST(PeerMessageBuilders, AControlPayloadOverTheU16LimitIsCutToIt)
{
    // 70000 does not fit in 16 bits: plain narrowing would leave 70000 - 65536 = 4464. The
    // expected 65535 shows the length is clamped, and the data is cut with it so that the two
    // agree.
    const CPacket packet = MakeControlWithPayload(Bytes(70000, 0x5A));
    EXPECT_EQ(packet.m_wDataLen, 65535);
    EXPECT_EQ(packet.m_data.size(), 65535u);
    EXPECT_EQ(RoundTrip(packet).m_wDataLen, 65535);
}

TEST(PeerMessageBuilders, SampleEventsAndPatternsDifferFromOneToTheNext)
{
    const std::vector<PacketEvent> events = SampleEvents(3);
    EXPECT_NE(events[0], events[1]);
    EXPECT_NE(events[1], events[2]);
    // The second argument varies the pattern, while equal arguments give equal bytes. Other tests
    // rely on that to rebuild the expected data instead of keeping it.
    EXPECT_NE(PatternBytes(32, 1), PatternBytes(32, 2));
    EXPECT_EQ(PatternBytes(32, 1), PatternBytes(32, 1));
}

TEST(PeerMessageBuilders, KindsByNameAndNumber)
{
    // Zero is the answer for text that names no kind. 10 is accepted and 11 is not, and 263 guards
    // against narrowing before the range check, since 263 - 256 = 7 would pass as PK_SERVER_DATA.
    const struct {
        const char* pszText;
        uint8_t nKind;
    } cases[] = {
        {"PK_SERVER_LIST", PK_SERVER_LIST},
        {"server_list", PK_SERVER_LIST},
        {"Pk_Welcome", PK_WELCOME},
        {"7", PK_SERVER_DATA},
        {"10", PK_SERVER_BUFFERS},
        {"0", 0},
        {"11", 0},
        {"263", 0},
        {"", 0},
        {"PK_", 0},
        {"bogus", 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.pszText);
        EXPECT_EQ(ParseKind(row.pszText), row.nKind);
    }
    EXPECT_EQ(KindName(PK_CONTROL), "PK_CONTROL");
    // A number without a name still gives readable text, so it can be printed as it is.
    EXPECT_EQ(KindName(0), "kind 0");
    EXPECT_EQ(KindName(11), "kind 11");
}

} // namespace
