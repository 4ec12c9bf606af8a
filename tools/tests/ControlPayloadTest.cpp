// The PK_CONTROL payload the test peer builds, and how it reads one back.

#include "testpeer/PeerMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Lets an expected payload mix numeric length fields with names written as text.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes TextBytes(const std::string& strText)
{
    return Bytes(strText.begin(), strText.end());
}

// One row holds the inputs and the exact bytes they must give. pszFault names the mistake the row
// catches and is printed when it fails.
struct LayoutCase {
    const char* pszFault;
    uint32_t dwField0;
    uint16_t wSubKind;
    std::string strServer;
    std::string strViewer;
    Bytes tail;
    Bytes expected;
};

// Whole payloads are compared, so an extra byte fails as surely as a misplaced one. In the request
// row the first name starts at offset 8 and takes 3 bytes, so the second length (6, 0) sits at
// offset 11 and "viewer" starts at 13.
TEST(PeerControlPayload, FieldsSitAtTheirOffsetsLittleEndian)
{
    // The name with a NUL is built with an explicit length of 3, since a plain literal would end
    // at the NUL and the row would test nothing.
    const LayoutCase cases[] = {
        {"field0 or sub-kind written big-endian", 0x04030201, 0x0605, "S", "V", {},
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x01, 0x00, 'S', 0x01, 0x00, 'V'}},
        {"len2 not placed right after the first name", 0, kControlRequest, "srv", "viewer", {},
         Concat({{0, 0, 0, 0, 1, 0, 3, 0}, TextBytes("srv"), {6, 0}, TextBytes("viewer")})},
        {"empty names dropped instead of written as length 0", 7, kControlReply, "", "", {},
         {7, 0, 0, 0, 2, 0, 0, 0, 0, 0}},
        {"tail lost or placed before the names", 0, kControlJoin, "A", "", {0xAA, 0xBB},
         {0, 0, 0, 0, 3, 0, 1, 0, 'A', 0, 0, 0xAA, 0xBB}},
        {"a NUL inside a name cut short on the way out", 0, 1, std::string("a\0b", 3), "v", {},
         {0, 0, 0, 0, 1, 0, 3, 0, 'a', 0, 'b', 1, 0, 'v'}},
    };
    for (const LayoutCase& row : cases) {
        SCOPED_TRACE(row.pszFault);
        EXPECT_EQ(MakeControlPayload(row.dwField0, row.wSubKind, row.strServer, row.strViewer, row.tail),
                  row.expected);
    }
}

TEST(PeerControlPayload, ANameOverTheU16LimitIsCutToIt)
{
    // 70000 does not fit a u16: merely narrowed it would become 4464, and a reader would look for
    // the second length among the n's.
    const std::string strLong(70000, 'n');
    const Bytes payload = MakeControlPayload(0, kControlRequest, strLong, "v");
    // An ASSERT, because the index checks below would read outside a shorter payload. The sum is
    // the 8 bytes up to the first name, the cut name, the second length and "v".
    ASSERT_EQ(payload.size(), 8u + 65535 + 2 + 1);
    EXPECT_EQ(payload[6], 0xFF);
    EXPECT_EQ(payload[7], 0xFF);
    EXPECT_EQ(payload[8 + 65535], 1);
}

// A round trip alone would miss a mistake made the same way in both directions; the layout test
// above pins the bytes themselves. The four different bytes of 0xDEADBEEF make a swapped order
// show.
TEST(PeerControlPayload, ReadsBackWhatItBuilds)
{
    const Bytes tail = {9, 8, 7};
    const ControlFields fields = ParseControlPayload(MakeControlPayload(0xDEADBEEF, kControlJoin, "srv", "me", tail));
    EXPECT_EQ(fields.m_dwField0, 0xDEADBEEFu);
    EXPECT_EQ(fields.m_wSubKind, kControlJoin);
    EXPECT_EQ(fields.m_strServer, "srv");
    EXPECT_EQ(fields.m_strViewer, "me");
    EXPECT_EQ(fields.m_tail, tail);
    EXPECT_FALSE(fields.m_bShort);
}

// bShort is expected when the payload ends before its fields are complete, even if some of them
// could be read.
struct ShortCase {
    const char* pszFault;
    Bytes payload;
    uint16_t wSubKind;
    std::string strServer;
    std::string strViewer;
    bool bShort;
};

// The relay's reading rules for payloads that end early: the formatter must show what the relay
// acts on, not what the sender meant.
TEST(PeerControlPayload, ShortPayloadsReadAsTheRelayReadsThem)
{
    // In the "ab" row the length says 5 but two bytes follow, so the part is kept and the payload
    // counts as short. In the NUL row the name reads as "a", yet the second length is still found
    // after all 3 name bytes, at offset 11, so nothing is short.
    const ShortCase cases[] = {
        {"reads past the end of an empty payload", {}, 0, "", "", true},
        {"a 4-byte payload given a sub-kind", {1, 2, 3, 4}, 0, "", "", true},
        {"a 5-byte payload's sub-kind not taken from its fifth byte", {0, 0, 0, 0, 3}, 3, "", "", true},
        {"a name held in part dropped instead of kept", {0, 0, 0, 0, 1, 0, 5, 0, 'a', 'b'}, 1, "ab", "", true},
        {"a name not ended at its NUL", {0, 0, 0, 0, 1, 0, 3, 0, 'a', 0, 'b', 1, 0, 'v'}, 1, "a", "v", false},
        {"len2 read from the wrong place", {0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 'v', 'w'}, 2, "", "vw", false},
    };
    for (const ShortCase& row : cases) {
        SCOPED_TRACE(row.pszFault);
        const ControlFields fields = ParseControlPayload(row.payload);
        EXPECT_EQ(fields.m_wSubKind, row.wSubKind);
        EXPECT_EQ(fields.m_strServer, row.strServer);
        EXPECT_EQ(fields.m_strViewer, row.strViewer);
        EXPECT_EQ(fields.m_bShort, row.bShort);
    }
}

} // namespace
