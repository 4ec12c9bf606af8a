// The PROXY header reader against good and hostile headers, whole and cut short, with and
// without the connection's first bytes after them.

#include "wire/ProxyHeader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters one for one, so a NUL inside a std::string survives as long as the string
// was built with an explicit length. The "v1 NUL" case relies on this: 20 characters plus the NUL
// make the 21 it passes.
Bytes FromText(const std::string& strText)
{
    return Bytes(strText.begin(), strText.end());
}

// Signature, version 2 with the command, family and protocol, the length, then the body.
Bytes V2(uint8_t nCommand, uint8_t nFamilyProtocol, const Bytes& body, int nLengthOverride = -1)
{
    // The twelve signature bytes. With the version and command byte, the family and protocol byte
    // and the two length bytes they make a 16-byte preamble, so a header's full size is 16 plus
    // the body: 28 with kV4Body, 52 with V6Body().
    Bytes bytes = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
    // The version sits in the high four bits and the command in the low four, so command 1 gives
    // 0x21. A case that needs another version has to patch byte 12 afterwards.
    bytes.push_back(static_cast<uint8_t>(0x20 | nCommand));
    bytes.push_back(nFamilyProtocol);
    // A negative override means the body's true size. Any other value is written as claimed while
    // the body stays as given, which is how a 12-byte body comes to announce 65535 bytes.
    const size_t nLength = nLengthOverride >= 0 ? static_cast<size_t>(nLengthOverride) : body.size();
    // The length is big-endian: a 300-byte body would be written as 0x01 0x2C.
    bytes.push_back(static_cast<uint8_t>(nLength >> 8));
    bytes.push_back(static_cast<uint8_t>(nLength & 0xFF));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Source address, destination address, source port, destination port, all in network order: 0x9C40
// is 40000 and 0x162E is 5678. Only the source half is compared with the parsed result.
const Bytes kV4Body = {192, 0, 2, 7, 198, 51, 100, 1, 0x9C, 0x40, 0x16, 0x2E}; // :40000 -> :5678

Bytes V6Body()
{
    // Source address in bytes 0 to 15, destination in 16 to 31, then the two ports, 36 bytes in
    // all. The zero fill supplies the run that "::" shortens in the text form.
    Bytes body(36, 0);
    body[0] = 0x20, body[1] = 0x01, body[2] = 0x0D, body[3] = 0xB8, body[15] = 0x07; // 2001:db8::7
    body[16] = 0x20, body[17] = 0x01, body[18] = 0x0D, body[19] = 0xB8, body[31] = 0x01;
    body[32] = 0x00, body[33] = 0x50, body[34] = 0x01, body[35] = 0xBB; // :80 -> :443
    return body;
}

// nBytes must not exceed bytes.size(), because the end iterator is computed without a check.
Bytes Prefix(const Bytes& bytes, size_t nBytes)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(nBytes));
}

// Appends exactly nTlvBytes bytes, counting the three of type and length. With 40, the length
// field says 37 and 37 bytes of 0xAA follow. nTlvBytes must be at least 3, or the unsigned
// subtraction wraps.
Bytes WithTlvs(Bytes body, size_t nTlvBytes)
{
    body.push_back(0x04); // a "noop" TLV: type, 16-bit length, value
    body.push_back(static_cast<uint8_t>((nTlvBytes - 3) >> 8));
    body.push_back(static_cast<uint8_t>((nTlvBytes - 3) & 0xFF));
    body.insert(body.end(), nTlvBytes - 3, 0xAA);
    return body;
}

// One input and what the parser should report for it. The length and the source flag are compared
// only when the status is Done, and the family, address and port only when a source is expected as
// well, so the other rows leave them at their defaults.
struct Case {
    const char* m_pszName;
    Bytes m_bytes;
    ProxyHeaderStatus m_status;
    size_t m_nLength = 0;      // Done
    bool m_bHasSource = false; // Done
    bool m_bV6 = false;
    // Four bytes for IPv4 and sixteen for IPv6; the test slices the parsed address to the same
    // width before comparing.
    Bytes m_source = {};
    uint16_t m_nSourcePort = 0;
};

std::vector<Case> Cases()
{
    // Every field at its widest: 11 bytes up to the first address, two addresses of 39, two ports
    // of 5, three spaces between them and CR LF, 104 in total.
    const std::string strLongV6 = "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                                  "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
    // 2001:db8::7, the same source that V6Body() carries, so the text and binary forms are held to
    // one expected value.
    const Bytes v6Source = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07};
    using S = ProxyHeaderStatus;
    // Many rows sit on either side of a limit and should be changed in pairs. An unfinished
    // version 1 line waits at 106 bytes (6 + 100) and is refused at 107 (6 + 101). In version 2
    // the TLVs fill what the 16-byte preamble and 36-byte body leave, so the total is exactly
    // kProxyV2MaxBytes, and one TLV byte more is refused. The 65535 claim must be Bad and not
    // NeedMore, although most of its body is absent: the claim alone settles it.
    return {
        // Version 1, good.
        {"v1 TCP4",
         FromText("PROXY TCP4 192.0.2.7 198.51.100.1 40000 5678\r\n"),
         S::Done,
         46,
         true,
         false,
         {192, 0, 2, 7},
         40000},
        {"v1 TCP4 with frame bytes after",
         FromText("PROXY TCP4 192.0.2.7 198.51.100.1 40000 5678\r\n\x01\x02"),
         S::Done,
         46,
         true,
         false,
         {192, 0, 2, 7},
         40000},
        {"v1 TCP6", FromText("PROXY TCP6 2001:db8::7 2001:db8::1 80 443\r\n"), S::Done, 43, true, true, v6Source, 80},
        {"v1 longest", FromText(strLongV6), S::Done, 104, true, true, Bytes(16, 0xFF), 65535},
        {"v1 UNKNOWN", FromText("PROXY UNKNOWN\r\n"), S::Done, 15},
        {"v1 UNKNOWN with addresses", FromText("PROXY UNKNOWN 1.2.3.4 5.6.7.8 1 2\r\n"), S::Done, 35},
        {"v1 port 0",
         FromText("PROXY TCP4 192.0.2.7 198.51.100.1 0 0\r\n"),
         S::Done,
         39,
         true,
         false,
         {192, 0, 2, 7},
         0},
        // Version 1, incomplete.
        {"empty", {}, S::NeedMore},
        {"v1 one byte", FromText("P"), S::NeedMore},
        {"v1 without CR LF yet", FromText("PROXY TCP4 192.0.2.7 198.51"), S::NeedMore},
        {"v1 CR without LF yet", FromText("PROXY TCP4 192.0.2.7 198.51.100.1 40000 5678\r"), S::NeedMore},
        // Version 1, hostile.
        {"not a header", FromText("GET / HTTP/1.0\r\n"), S::Bad},
        {"frame bytes instead", Bytes{0, 0, 0, 5, 1}, S::Bad},
        {"lower case", FromText("proxy TCP4 192.0.2.7 198.51.100.1 1 2\r\n"), S::Bad},
        {"v1 106 bytes without LF", FromText("PROXY " + std::string(100, 'x')), S::NeedMore},
        {"v1 107 bytes without LF", FromText("PROXY " + std::string(101, 'x')), S::Bad},
        {"v1 LF past 107 bytes", FromText("PROXY UNKNOWN " + std::string(100, 'x') + "\r\n"), S::Bad},
        {"v1 LF without CR", FromText("PROXY TCP4 192.0.2.7 198.51.100.1 1 2\n"), S::Bad},
        {"v1 NUL", FromText(std::string("PROXY TCP4 192.0.2.7\0", 21)), S::Bad},
        {"v1 stray CR", FromText("PROXY TCP4 192.0.2.7\r198.51.100.1 1 2\r\n"), S::Bad},
        {"v1 UDP4", FromText("PROXY UDP4 192.0.2.7 198.51.100.1 1 2\r\n"), S::Bad},
        {"v1 four fields", FromText("PROXY TCP4 192.0.2.7 198.51.100.1 1\r\n"), S::Bad},
        {"v1 six fields", FromText("PROXY TCP4 192.0.2.7 198.51.100.1 1 2 3\r\n"), S::Bad},
        {"v1 double space", FromText("PROXY TCP4  192.0.2.7 198.51.100.1 1 2\r\n"), S::Bad},
        {"v1 trailing space", FromText("PROXY TCP4 192.0.2.7 198.51.100.1 1 2 \r\n"), S::Bad},
        {"v1 IPv6 under TCP4", FromText("PROXY TCP4 2001:db8::7 2001:db8::1 1 2\r\n"), S::Bad},
        {"v1 IPv4 under TCP6", FromText("PROXY TCP6 192.0.2.7 198.51.100.1 1 2\r\n"), S::Bad},
        {"v1 octet over 255", FromText("PROXY TCP4 192.0.2.256 198.51.100.1 1 2\r\n"), S::Bad},
        {"v1 port over 65535", FromText("PROXY TCP4 192.0.2.7 198.51.100.1 65536 2\r\n"), S::Bad},
        {"v1 port with sign", FromText("PROXY TCP4 192.0.2.7 198.51.100.1 +1 2\r\n"), S::Bad},
        {"v1 port leading zero", FromText("PROXY TCP4 192.0.2.7 198.51.100.1 01 2\r\n"), S::Bad},
        {"v1 port huge", FromText("PROXY TCP4 192.0.2.7 198.51.100.1 99999999999999999999 2\r\n"), S::Bad},
        {"v1 empty line", FromText("PROXY \r\n"), S::Bad},
        // Version 2, good.
        {"v2 TCP4", V2(1, 0x11, kV4Body), S::Done, 28, true, false, {192, 0, 2, 7}, 40000},
        {"v2 TCP4 with frame bytes after",
         [] {
             Bytes bytes = V2(1, 0x11, kV4Body);
             // Four bytes beyond the header. The expected length stays 28, because the header's
             // end comes from its own length field and not from the size of the input.
             bytes.insert(bytes.end(), {0, 0, 0, 9});
             return bytes;
         }(),
         S::Done,
         28,
         true,
         false,
         {192, 0, 2, 7},
         40000},
        {"v2 TCP6", V2(1, 0x21, V6Body()), S::Done, 52, true, true, v6Source, 80},
        {"v2 TCP4 with TLVs", V2(1, 0x11, WithTlvs(kV4Body, 40)), S::Done, 68, true, false, {192, 0, 2, 7}, 40000},
        {"v2 at the size bound", V2(1, 0x21, WithTlvs(V6Body(), kProxyV2MaxBytes - 16 - 36)), S::Done, kProxyV2MaxBytes,
         true, true, v6Source, 80},
        {"v2 LOCAL", V2(0, 0x00, {}), S::Done, 16},
        {"v2 LOCAL with addresses", V2(0, 0x11, kV4Body), S::Done, 28},
        {"v2 UNSPEC", V2(1, 0x00, {}), S::Done, 16},
        // Version 2, incomplete.
        {"v2 signature only", Prefix(V2(1, 0x11, kV4Body), 12), S::NeedMore},
        {"v2 preamble only", Prefix(V2(1, 0x11, kV4Body), 16), S::NeedMore},
        {"v2 one byte short", Prefix(V2(1, 0x11, kV4Body), 27), S::NeedMore},
        // Version 2, hostile.
        {"v2 broken signature",
         [] {
             Bytes bytes = V2(1, 0x11, kV4Body);
             // Turns 0x51 into 0x50 and leaves the rest of the header valid, so nothing but the
             // signature check can refuse it.
             bytes[7] ^= 1;
             return bytes;
         }(),
         S::Bad},
        {"v2 signature cut by other bytes", Bytes{0x0D, 0x0A, 0x0D, 0x0B}, S::Bad},
        {"v2 version 1",
         [] {
             Bytes bytes = V2(1, 0x11, kV4Body);
             // High four bits 1 for the version, with the command still a valid 1.
             bytes[12] = 0x11;
             return bytes;
         }(),
         S::Bad},
        {"v2 version 3 seen early",
         [] {
             Bytes bytes = V2(1, 0x11, kV4Body);
             bytes[12] = 0x31;
             // Stops right after the version byte. The answer must already be Bad: waiting for the
             // remaining preamble could not make version 3 acceptable.
             bytes.resize(13);
             return bytes;
         }(),
         S::Bad},
        {"v2 command 2", V2(2, 0x11, kV4Body), S::Bad},
        {"v2 over the size bound", V2(1, 0x21, WithTlvs(V6Body(), kProxyV2MaxBytes - 16 - 36 + 1)), S::Bad},
        {"v2 length 65535 claimed", V2(1, 0x11, kV4Body, 65535), S::Bad},
        {"v2 TCP4 body short", V2(1, 0x11, Bytes(kV4Body.begin(), kV4Body.end() - 1)), S::Bad},
        {"v2 TCP6 body short", V2(1, 0x21, Bytes(24, 0)), S::Bad},
        {"v2 UDP4", V2(1, 0x12, kV4Body), S::Bad},
        {"v2 unix stream", V2(1, 0x31, Bytes(216, 0)), S::Bad},
        {"v2 family 4", V2(1, 0x41, kV4Body), S::Bad},
        {"v2 protocol 3", V2(1, 0x13, kV4Body), S::Bad},
    };
}

TEST(ProxyHeaderTest, ReadsGoodHeadersAndRefusesHostileOnes)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.m_pszName);
        const ProxyHeader header = ParseProxyHeader(c.m_bytes);
        // An assertion and not an expectation: with the wrong status the remaining fields mean
        // nothing, so the test ends there. The error text is streamed only when there is one,
        // since m_pszError may be null.
        ASSERT_EQ(header.m_status, c.m_status) << (header.m_pszError ? header.m_pszError : "");
        if (c.m_status == ProxyHeaderStatus::Bad) {
            EXPECT_NE(header.m_pszError, nullptr);
        }
        if (c.m_status != ProxyHeaderStatus::Done)
            continue;
        EXPECT_EQ(header.m_nLength, c.m_nLength);
        EXPECT_EQ(header.m_bHasSource, c.m_bHasSource);
        if (!c.m_bHasSource)
            continue;
        EXPECT_EQ(header.m_bV6, c.m_bV6);
        // An IPv4 address occupies the first four bytes of m_source; whatever follows them is not
        // compared.
        EXPECT_EQ(Bytes(header.m_source.begin(), header.m_source.begin() + (c.m_bV6 ? 16 : 4)), c.m_source);
        EXPECT_EQ(header.m_nSourcePort, c.m_nSourcePort);
    }
}

// Every cut of a good header short of its end waits for more, so a header that arrives a byte at
// a time is read whole; and the header's length never depends on what follows it.
TEST(ProxyHeaderTest, EveryPrefixOfAGoodHeaderWaitsForMore)
{
    for (const Case& c : Cases()) {
        if (c.m_status != ProxyHeaderStatus::Done)
            continue;
        SCOPED_TRACE(c.m_pszName);
        // Starts at the empty input and stops one byte short of the full header, so it covers cuts
        // inside the signature, the length field, the addresses and between CR and LF.
        for (size_t nCut = 0; nCut < c.m_nLength; ++nCut) {
            const ProxyHeader header = ParseProxyHeader(std::span(c.m_bytes).first(nCut));
            ASSERT_EQ(header.m_status, ProxyHeaderStatus::NeedMore) << nCut;
        }
        // Some inputs already carry bytes after the header. They are dropped first so that each
        // header is followed by the same filler.
        Bytes followed(c.m_bytes.begin(), c.m_bytes.begin() + static_cast<std::ptrdiff_t>(c.m_nLength));
        // 600 bytes are well past the 107-byte limit of a version 1 line, so this also shows that
        // the limit applies to the line and not to all the input on hand.
        followed.insert(followed.end(), 600, 0xFF);
        const ProxyHeader header = ParseProxyHeader(followed);
        EXPECT_EQ(header.m_nLength, c.m_nLength) << (header.m_pszError ? header.m_pszError : "");
    }
}

} // namespace
