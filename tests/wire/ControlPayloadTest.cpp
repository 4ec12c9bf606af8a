// The PK_CONTROL payload: how the relay reads one whatever its lengths claim, and how a peer
// writes one.

#include "wire/ControlPayload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Checks how control payloads are read and written, against bytes spelled out by hand. A payload
// has a 32-bit field, a 16-bit sub-kind at offset 4, two texts that each follow their own 16-bit
// length, and a tail that takes whatever is left, with all numbers little-endian. Reading does not
// reject a payload that ends early: it returns what is there and marks the result as short. The
// closing tests cover the length limit and a full round trip, in which the tail points into the
// payload that was read.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Gives the characters alone, without a terminator or a length, so a row must write the length
// itself.
Bytes TextBytes(const std::string& strText)
{
    return Bytes(strText.begin(), strText.end());
}

TEST(ControlPayload, ShortAndTruncatedPayloadsReadWhatIsPresent)
{
    struct Row {
        // Names the mistake that the row would expose, not the behaviour expected.
        const char* pszFault;
        Bytes payload;
        uint16_t wKind;
        std::string strServer;
        std::string strViewer;
        // Set when a number or a text runs past the end of the payload. An absent second length is
        // enough, even if the first text is whole.
        bool bShort;
    };
    // A length larger than the rest is cut to what is present: the bytes 0, 1 mean 256, but only
    // "ab" follows, so the text is "ab" and the payload is short. A number cut in half keeps its
    // low byte, as with the lone fifth byte that gives sub-kind 3.
    const Row rows[] = {
        {"empty payload read past its end", {}, 0, "", "", true},
        {"four bytes taken for a sub-kind", {1, 1, 1, 1}, 0, "", "", true},
        {"fifth byte alone not the low byte of the sub-kind", {0, 0, 0, 0, 3}, 3, "", "", true},
        {"sub-kind not little-endian", {0, 0, 0, 0, 2, 1}, 0x0102, "", "", true},
        {"half a text length not its low byte", {0, 0, 0, 0, 1, 0, 2}, 1, "", "", true},
        {"text length beyond the payload not cut", {0, 0, 0, 0, 1, 0, 5, 0, 'S', 'r'}, 1, "Sr", "", true},
        {"both texts misread", {0, 0, 0, 0, 3, 0, 2, 0, 'P', 'C', 3, 0, 'a', 'n', 'n'}, 3, "PC", "ann", false},
        {"second length past the end not zero", {0, 0, 0, 0, 2, 0, 1, 0, 'S'}, 2, "S", "", true},
        {"second text not cut at the end", {0, 0, 0, 0, 2, 0, 0, 0, 4, 0, 'b', 'o'}, 2, "", "bo", true},
        {"NUL inside a text not the end of it",
         {0, 0, 0, 0, 1, 0, 3, 0, 'a', 0, 'b', 2, 0, 'v', 'w'},
         1,
         "a",
         "vw",
         false},
        {"zero length not an empty text", {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, 1, "", "", false},
        {"high byte of a text length ignored", {0, 0, 0, 0, 1, 0, 0, 1, 'a', 'b'}, 1, "ab", "", true},
        {"second length read from the wrong place", {0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 'v', 'w'}, 2, "", "vw", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        const ControlPayload fields = ReadControlPayload(row.payload);
        EXPECT_EQ(fields.m_wKind, row.wKind);
        // A text ends at its first NUL, yet the reader still moves on by the full length. In the
        // row with 'a', 0, 'b' the first text is "a", and the second length is found after all
        // three bytes.
        EXPECT_EQ(fields.m_strServer, row.strServer);
        EXPECT_EQ(fields.m_strViewer, row.strViewer);
        EXPECT_EQ(fields.m_bShort, row.bShort);
        // No row has bytes left over after a complete second text.
        EXPECT_TRUE(fields.m_tail.empty());
    }
}

// 300 needs both length bytes: reading only the low one, 0x2C, would give 44 characters. The
// payload stops after the first text, so only that one is compared.
TEST(ControlPayload, LongTextKeepsEveryByte)
{
    const std::string strName(300, 'x');
    const uint8_t header[] = {0, 0, 0, 0, 1, 0, 0x2C, 0x01}; // sub-kind 1, first text 300 bytes
    // Filled with the text's character throughout, after which the header overwrites the first 8
    // bytes.
    std::vector<uint8_t> payload(sizeof header + strName.size(), 'x');
    std::copy(std::begin(header), std::end(header), payload.begin());
    EXPECT_EQ(ReadControlPayload(payload).m_strServer, strName);
}

TEST(ControlPayload, FieldsAreWrittenAtTheirOffsetsLittleEndian)
{
    struct Row {
        const char* pszFault;
        uint32_t dwField0;
        uint16_t wKind;
        std::string strServer;
        std::string strViewer;
        // Written after the second name with no length of its own, so it runs to the end of the
        // payload.
        Bytes tail;
        Bytes expected;
    };
    // The first row uses a different value for every byte of its two numbers, so swapped bytes
    // cannot go unnoticed. The row with a NUL gives the string's length explicitly, since the
    // literal alone would stop at "a". The writer sends all three bytes, although the reader would
    // return only "a".
    const Row rows[] = {
        {"field0 or sub-kind written big-endian",
         0x04030201,
         0x0605,
         "S",
         "V",
         {},
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x01, 0x00, 'S', 0x01, 0x00, 'V'}},
        {"second length not placed right after the first name",
         0,
         CTL_REQUEST,
         "srv",
         "viewer",
         {},
         Concat({{0, 0, 0, 0, 1, 0, 3, 0}, TextBytes("srv"), {6, 0}, TextBytes("viewer")})},
        {"empty names dropped instead of written as length 0",
         7,
         CTL_REPLY,
         "",
         "",
         {},
         {7, 0, 0, 0, 2, 0, 0, 0, 0, 0}},
        {"tail lost or placed before the names",
         0,
         CTL_JOIN,
         "A",
         "",
         {0xAA, 0xBB},
         {0, 0, 0, 0, 3, 0, 1, 0, 'A', 0, 0, 0xAA, 0xBB}},
        {"a NUL inside a name cut short on the way out",
         0,
         1,
         std::string("a\0b", 3),
         "v",
         {},
         {0, 0, 0, 0, 1, 0, 3, 0, 'a', 0, 'b', 1, 0, 'v'}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        EXPECT_EQ(WriteControlPayload(row.dwField0, row.wKind, row.strServer, row.strViewer, row.tail), row.expected);
    }
}

// The length and the text must be cut together. The low 16 bits of 70000 are 4464, and a reader
// would then look for the second name in the middle of the first.
TEST(ControlPayload, ANameOverTheLengthLimitIsCutToIt)
{
    const std::string strLong(70000, 'n');
    const Bytes payload = WriteControlPayload(0, CTL_REQUEST, strLong, "v");
    ASSERT_EQ(payload.size(), 8u + 65535 + 2 + 1);
    EXPECT_EQ(payload[6], 0xFF);
    EXPECT_EQ(payload[7], 0xFF);
    // Offset 65543 comes right after the cut name and holds the low byte of the second length.
    EXPECT_EQ(payload[8 + 65535], 1);
    EXPECT_EQ(ReadControlPayload(payload).m_strViewer, "v");
}

TEST(ControlPayload, ReadsBackWhatIsWritten)
{
    const Bytes tail = {9, 8, 7};
    const Bytes payload = WriteControlPayload(0xDEADBEEF, CTL_JOIN, "srv", "me", tail);
    const ControlPayload fields = ReadControlPayload(payload);
    EXPECT_EQ(fields.m_dwField0, 0xDEADBEEFu);
    EXPECT_EQ(fields.m_wKind, CTL_JOIN);
    EXPECT_EQ(fields.m_strServer, "srv");
    EXPECT_EQ(fields.m_strViewer, "me");
    EXPECT_EQ(Bytes(fields.m_tail.begin(), fields.m_tail.end()), tail);
    // The payload has 18 bytes, so the tail starts at offset 15 of that same buffer. It is valid
    // only as long as the payload lives and is not reallocated.
    EXPECT_EQ(fields.m_tail.data(), payload.data() + payload.size() - tail.size()) << "the tail is a view, not a copy";
    EXPECT_FALSE(fields.m_bShort);
}

} // namespace
