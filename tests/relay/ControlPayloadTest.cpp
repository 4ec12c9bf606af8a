/*
 * Feeds hand-built payloads to ReadControlPayload and compares the three fields it returns. After
 * four bytes that it does not report, the reader takes a 16-bit sub-kind and then two texts, each
 * a 16-bit length followed by its bytes, all numbers little-endian. Fields that the payload ends
 * before come back as 0 or empty.
 */
#include "relay/ControlPayload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

TEST(ControlPayload, ShortAndTruncatedPayloadsReadWhatIsPresent)
{
    using Bytes = std::vector<uint8_t>;
    struct Row {
        const char* pszFault;
        Bytes payload;
        uint16_t wKind;
        std::string strServer;
        std::string strViewer;
    };
    // In the NUL row the length 3 covers 'a', 0, 'b': the text stops at "a", but reading goes on
    // after all three bytes, so the next length is the 2 before "vw". In the last row the bytes 0,
    // 1 mean 256, cut to the two bytes left.
    const Row rows[] = {
        {"empty payload read past its end", {}, 0, "", ""},
        {"four bytes taken for a sub-kind", {1, 1, 1, 1}, 0, "", ""},
        {"fifth byte alone not the low byte of the sub-kind", {0, 0, 0, 0, 3}, 3, "", ""},
        {"sub-kind not little-endian", {0, 0, 0, 0, 2, 1}, 0x0102, "", ""},
        {"half a text length not its low byte", {0, 0, 0, 0, 1, 0, 2}, 1, "", ""},
        {"text length beyond the payload not cut", {0, 0, 0, 0, 1, 0, 5, 0, 'S', 'r'}, 1, "Sr", ""},
        {"both texts misread", {0, 0, 0, 0, 3, 0, 2, 0, 'P', 'C', 3, 0, 'a', 'n', 'n', 9, 9}, 3, "PC", "ann"},
        {"second length past the end not zero", {0, 0, 0, 0, 2, 0, 1, 0, 'S'}, 2, "S", ""},
        {"second text not cut at the end", {0, 0, 0, 0, 2, 0, 0, 0, 4, 0, 'b', 'o'}, 2, "", "bo"},
        {"NUL inside a text not the end of it", {0, 0, 0, 0, 1, 0, 3, 0, 'a', 0, 'b', 2, 0, 'v', 'w'}, 1, "a", "vw"},
        {"zero length not an empty text", {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, 1, "", ""},
        {"high byte of a text length ignored", {0, 0, 0, 0, 1, 0, 0, 1, 'a', 'b'}, 1, "ab", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        const ControlPayload fields = ReadControlPayload(row.payload);
        EXPECT_EQ(fields.m_wKind, row.wKind);
        EXPECT_EQ(fields.m_strServer, row.strServer);
        EXPECT_EQ(fields.m_strViewer, row.strViewer);
    }
}

TEST(ControlPayload, LongTextKeepsEveryByte)
{
    const std::string strName(300, 'x');
    const uint8_t header[] = {0, 0, 0, 0, 1, 0, 0x2C, 0x01}; // sub-kind 1, first text 300 bytes
    // Filled with 'x' throughout, so only the header has to be copied in. A reader that dropped
    // the high length byte would return 44 characters.
    std::vector<uint8_t> payload(sizeof header + strName.size(), 'x');
    std::copy(std::begin(header), std::end(header), payload.begin());
    EXPECT_EQ(ReadControlPayload(payload).m_strServer, strName);
}
