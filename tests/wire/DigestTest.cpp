// MD5 digests as the relay compares them: 32 lower-case hex characters.

#include "wire/Digest.h"
#include "wire/Packet.h"

#include <gtest/gtest.h>
#include <nettle/md5.h>

// Checks DigestHex, the DigestOfText constructor of CPacket and CDigest against known MD5 values
// and against nettle called directly. DigestHex and the constructor hash a text in one call, while
// the later tests drive a CDigest by hand: HashText adds input, and AppendHex writes the hex
// digest and ends that hash, so the order of the two calls decides the result.
TEST(Digest, KnownDigests)
{
    struct Case {
        std::string_view strText;
        const char* pszDigest;
    };
    // The test suite of the MD5 definition.
    const std::vector<Case> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.strText));
        EXPECT_EQ(DigestHex(c.strText), c.pszDigest);
        EXPECT_EQ(CPacket(DigestOfText{}, c.strText).m_strDigest, c.pszDigest);
    }
}

TEST(Digest, HighBytesAndNulAreHashedAsRawBytes)
{
    using namespace std::string_view_literals;
    // The sv suffix takes the length from the literal, so "a\0b" is three bytes; made from a plain
    // const char* it would end at the NUL and only "a" would be hashed.
    for (std::string_view strText : {"\xFF"sv, "caf\xC3\xA9"sv, "a\0b"sv, "\x80\x81\x82"sv}) {
        uint8_t value[MD5_DIGEST_SIZE];
        md5_ctx hash;
        md5_init(&hash);
        md5_update(&hash, strText.size(), reinterpret_cast<const uint8_t*>(strText.data()));
        md5_digest(&hash, sizeof value, value);
        std::string strExpected;
        for (uint8_t n : value) {
            // Room for two digits and the closing NUL. The 02 keeps a leading zero, so byte 0x0A
            // gives "0a" and 16 bytes give 32 characters.
            char sz[3];
            std::snprintf(sz, sizeof sz, "%02x", n);
            strExpected += sz;
        }
        const std::string strDigest = DigestHex(strText);
        EXPECT_EQ(strDigest, strExpected);
        EXPECT_EQ(strDigest.size(), 32u);
        EXPECT_EQ(strDigest.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
}

TEST(Digest, ADigestIsTakenOncePerHash)
{
    CDigest digest;
    digest.HashText("abc");
    std::string strOut = "prefix:";
    ASSERT_TRUE(digest.AppendHex(strOut));
    EXPECT_EQ(strOut, "prefix:900150983cd24fb0d6963f7d28e17f72");
    // With no HashText since the last digest, AppendHex returns false and leaves the string as it
    // was.
    EXPECT_FALSE(digest.AppendHex(strOut));
    EXPECT_EQ(strOut, "prefix:900150983cd24fb0d6963f7d28e17f72");

    // Hashing again starts a new hash.
    digest.HashText("a");
    std::string strNext;
    ASSERT_TRUE(digest.AppendHex(strNext));
    EXPECT_EQ(strNext, "0cc175b9c0f1b6a831c399e269772661");
}

TEST(Digest, NothingHashedGivesNoDigest)
{
    CDigest digest;
    std::string strOut;
    EXPECT_FALSE(digest.AppendHex(strOut));
    EXPECT_TRUE(strOut.empty());
}

TEST(Digest, TextsHashedInPiecesDigestAsOneText)
{
    CDigest digest;
    // The space ending the first piece belongs to the text: together the pieces are "message
    // digest", as in the table above.
    digest.HashText("message ");
    digest.HashText("digest");
    std::string strOut;
    ASSERT_TRUE(digest.AppendHex(strOut));
    EXPECT_EQ(strOut, "f96b697d7cb7938d525a2f31aaf161d0");
}
