// FormatPacket: one readable line per record, naming the kind and showing its fields.

#include "testpeer/FormatPacket.h"
#include "testpeer/PeerMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Sets the kind alone and leaves the other fields at their defaults, which also allows kinds that
// no builder makes.
CPacket Kind(uint8_t nKind)
{
    CPacket packet;
    packet.m_nKind = nKind;
    return packet;
}

CPacket ViewerLeft()
{
    return CPacket(ViewerLeftNamed{}, "bob");
}

// The header fields get different values so that a mix-up shows: 0x11 and 0x22 are expected in
// hex, 44 in decimal. The empty second buffer must still appear, as "buf2=0 bytes".
CPacket Buffers()
{
    CPacket packet = MakeServerBuffers("srv", Bytes{0xAB, 0xCD}, Bytes{});
    packet.m_dwHdr1 = 0x11;
    packet.m_wHdr4 = 44;
    packet.m_dwAfter2 = 0x22;
    return packet;
}

CPacket DataWithoutView()
{
    CPacket packet = Kind(PK_SERVER_DATA);
    packet.m_nDataLen = 100; // a count with no bytes behind it must not be read
    return packet;
}

// As decoded from a body that ended inside the data: fewer bytes held than the count says.
CPacket TruncatedData()
{
    CPacket packet = Kind(PK_SERVER_DATA);
    packet.m_nDataLen = 100;
    // Three bytes against a count of 100: the line has to give both numbers and print only the
    // three.
    packet.m_data = {0xAA, 0xBB, 0xCC};
    packet.m_bTruncated = true;
    return packet;
}

// Each string in shown must occur somewhere in the line, in no set order, and none in hidden may.
// An empty hidden list checks nothing.
struct FormatCase {
    const char* pszFault;
    CPacket packet;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
};

// Matches parts of the line and not the whole, so spacing and field order can change without
// breaking the rows. The hidden strings catch what must stay out, such as a known kind's prefix on
// kind 11.
TEST(PeerFormatPacket, EveryKindShowsItsNameAndFields)
{
    const Bytes data = {0x00, 0x01, 0xFE, 0xFF};
    // Some expected values are worked out from the inputs. The connection number is 1 * 4294967296
    // + 4294967295 = 8589934591, so losing either half shows. The control payload is 4 + 2 + 2 + 3
    // + 2 + 2 = 15 bytes for "srv" and "me". The login row hides the first 16 characters of its
    // digest, so printing even that half fails. The five-byte control payload still yields
    // CTL_JOIN from its last byte, 3, but must be marked short.
    const FormatCase cases[] = {
        {"an empty record not told apart from a message", CPacket(), {"kind 0", "no message"}, {}},
        {"digest not shown",
         CPacket(DigestOfText{}, "x"),
         {"PK_DIGEST", "digest=\"9dd4e461268c8034f5c8564e155c67a6\""},
         {}},
        {"departed viewer's name missing", ViewerLeft(), {"PK_VIEWER_LEFT", "code=0", "viewer=\"bob\""}, {}},
        {"64-bit connection number cut", CPacket(0xFFFFFFFFu, 1u), {"PK_WELCOME", "connection=8589934591"}, {}},
        {"events: count or first event missing",
         MakeEvents("srv", SampleEvents(3)),
         {"PK_EVENTS", "server=\"srv\"", "events=3", "{1,256,", "..."},
         {}},
        {"server text fields missing",
         MakeServerText("srv", "hi"),
         {"PK_SERVER_TEXT", "server=\"srv\"", "info=\"hi\"", "block=[00 00"},
         {}},
        {"login showing the digest, which is as good as the password",
         MakeLogin("me", 0, "0123456789abcdef0123456789abcdef"),
         {"PK_LOGIN", "name=\"me\"", "role=0 (server)", "digest=(32 chars)"},
         {"0123456789abcdef"}},
        {"server data: length or first bytes missing",
         MakeServerData("srv", data, "i", 0, 0xAB),
         {"PK_SERVER_DATA", "server=\"srv\"", "flag=0x00000000", "extra=0x000000ab", "data=4 bytes [00 01 fe ff]"},
         {}},
        {"extra shown although its flag keeps it off the wire",
         MakeServerData("srv", data, "", 1, 0xAB),
         {"flag=0x00000001"},
         {"extra="}},
        {"a data count without a view read anyway", DataWithoutView(), {"100 bytes (no data view)"}, {}},
        {"a cut message read past the bytes it holds", TruncatedData(), {"data=100 bytes (3 held) [aa bb cc]"}, {}},
        {"server list names missing",
         CPacket(std::vector<std::string>{"a", "b"}),
         {"PK_SERVER_LIST", "names=2", "[\"a\", \"b\"]"},
         {}},
        {"control payload not read as the relay reads it",
         MakeControl(0, CTL_REQUEST, "srv", "me"),
         {"PK_CONTROL", "payload=15 bytes", "CTL_REQUEST", "server=\"srv\"", "viewer=\"me\"", "tail=0 bytes"},
         {"short"}},
        {"a short control payload not flagged",
         MakeControlWithPayload(Bytes{0, 0, 0, 0, 3}),
         {"CTL_JOIN", "(short payload)"},
         {}},
        {"an unknown control sub-kind named as a known one", MakeControl(0, 9, "s", "v"), {"sub-kind 9"}, {"CTL_"}},
        {"server buffers fields missing",
         Buffers(),
         {"PK_SERVER_BUFFERS", "server=\"srv\"", "0x00000011", ",44 ", "buf1=2 bytes [ab cd]", "buf2=0 bytes",
          "after2=0x00000022"},
         {}},
        {"an unknown kind shown as a known one", Kind(11), {"kind 11", "unknown"}, {"PK_"}},
    };
    for (const FormatCase& row : cases) {
        SCOPED_TRACE(row.pszFault);
        const std::string strLine = FormatPacket(row.packet);
        // A second trace, so that a failure prints the line itself beside the row's fault.
        SCOPED_TRACE(strLine);
        EXPECT_EQ(strLine.find('\n'), std::string::npos) << "not one line";
        for (const std::string& strPart : row.shown)
            EXPECT_NE(strLine.find(strPart), std::string::npos) << "missing: " << strPart;
        for (const std::string& strPart : row.hidden)
            EXPECT_EQ(strLine.find(strPart), std::string::npos) << "shown: " << strPart;
    }
}

// Quoting keeps each record on one line of printable ASCII, whatever bytes a name holds.
TEST(PeerFormatPacket, TextsAreQuotedEscapedAndCut)
{
    // The text with a NUL needs its length of 5, or it would end after "b". The 70-byte text shows
    // its first 64 characters and then its full length, so a reader can tell a cut text from a
    // short one.
    const struct {
        const char* pszFault;
        std::string strText;
        std::string strExpected;
    } cases[] = {
        {"plain text altered", "Alice", "\"Alice\""},
        {"quote or backslash not escaped", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"control bytes or line ends printed raw", std::string("a\nb\0c", 5), "\"a\\x0ab\\x00c\""},
        {"bytes above 127 printed raw", "\xE9t\xE9", "\"\\xe9t\\xe9\""},
        {"a long text not cut, or its length not told", std::string(70, 'x'),
         "\"" + std::string(64, 'x') + "\"...(70 bytes)"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.pszFault);
        EXPECT_EQ(QuoteText(row.strText), row.strExpected);
    }
}

// 1 << 20 is 1,048,576 bytes, which would take over three million characters in hex. The limit of
// 400 leaves room for the other fields while proving that the dump was cut.
TEST(PeerFormatPacket, DataShowsOnlyItsFirstBytes)
{
    const Bytes data = PatternBytes(1 << 20);
    const std::string strLine = FormatPacket(MakeServerData("srv", data));
    EXPECT_NE(strLine.find("data=1048576 bytes ["), std::string::npos);
    EXPECT_LT(strLine.size(), 400u);
    // With a limit of 2, the third byte is replaced by the dots; an empty input gives an empty
    // string, without dots.
    EXPECT_EQ(HexBytes(Bytes{1, 2, 3}, 2), "01 02 ...");
    EXPECT_EQ(HexBytes(Bytes{}), "");
}

} // namespace
