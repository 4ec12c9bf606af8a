/*
 * Checks an unpadded Base64 encoder and a lenient decoder against each other and against fixed
 * texts. Short literals pin down exact characters, while generated byte runs sweep lengths so that
 * all three group remainders occur. A helper rebuilds the older line-broken text from the current
 * encoder, which shows that such text still decodes. The later tests feed the decoder alone with
 * noise, padding and incomplete groups. The tests share no state beyond constant tables, so they
 * can run in any order.
 */
#include "settings/Base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> Bytes(std::string_view strText)
{
    return {strText.begin(), strText.end()};
}

std::string Text(const std::vector<uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// The line-breaking form of the encoder as it used to be: CR LF after every 19 full groups
// (76 characters), the characters of a final partial group after that without a break.
std::string LineBreakingEncode(const std::vector<uint8_t>& bytes)
{
    std::string strText;
    size_t nGroups = 0;
    size_t nPos = 0;
    // Encoding three bytes at a time gives the same characters as one call, since a full group
    // yields four characters that depend on no neighbour.
    for (; nPos + 3 <= bytes.size(); nPos += 3) {
        strText += Base64Encode(std::span<const uint8_t>(bytes.data() + nPos, 3));
        // The break follows the 19th group even when no byte is left, so 57 bytes already end in
        // CR LF.
        if (++nGroups % 19 == 0)
            strText += "\r\n";
    }
    // Zero, one or two bytes remain here; with zero the span is empty and adds nothing.
    strText += Base64Encode(std::span<const uint8_t>(bytes.data() + nPos, bytes.size() - nPos));
    return strText;
}

std::vector<uint8_t> PatternBytes(size_t nLength)
{
    std::vector<uint8_t> bytes(nLength);
    // The factor 37 is odd, so the values run 11, 48, 85 and so on through all 256 bytes before
    // repeating.
    for (size_t i = 0; i < nLength; ++i)
        bytes[i] = static_cast<uint8_t>(i * 37 + 11);
    return bytes;
}

struct CodecCase {
    const char* pszName;
    const char* pszPlain;
    const char* pszEncoded;
};

// RFC 4648 section 10, without the padding.
const CodecCase kRfcVectors[] = {
    {"empty input gives no characters", "", ""},      {"one byte gives two characters", "f", "Zg"},
    {"two bytes give three characters", "fo", "Zm8"}, {"a full group gives four characters", "foo", "Zm9v"},
    {"group then one byte", "foob", "Zm9vYg"},        {"group then two bytes", "fooba", "Zm9vYmE"},
    {"two full groups", "foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesRfcVectorsWithoutPadding)
{
    for (const CodecCase& row : kRfcVectors) {
        SCOPED_TRACE(row.pszName);
        EXPECT_EQ(Base64Encode(Bytes(row.pszPlain)), row.pszEncoded);
        EXPECT_EQ(Text(Base64Decode(row.pszEncoded)), row.pszPlain);
    }
}

TEST(Base64, UsesTheStandardAlphabetMostSignificantBitsFirst)
{
    // Bytes whose 6-bit groups are the values 0..63 in order encode as the alphabet itself.
    std::vector<uint8_t> bytes;
    // Four consecutive values fill one 24-bit group: 0, 1, 2, 3 give 0x001083, the bytes 00 10 83,
    // which encode as "ABCD". Sixteen rounds make 48 bytes and 64 characters.
    for (uint32_t nValue = 0; nValue < 64; nValue += 4) {
        const uint32_t nGroup = (nValue << 18) | ((nValue + 1) << 12) | ((nValue + 2) << 6) | (nValue + 3);
        bytes.push_back(static_cast<uint8_t>(nGroup >> 16));
        bytes.push_back(static_cast<uint8_t>(nGroup >> 8));
        bytes.push_back(static_cast<uint8_t>(nGroup));
    }
    const std::string strAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    EXPECT_EQ(Base64Encode(bytes), strAlphabet);
    EXPECT_EQ(Base64Decode(strAlphabet), bytes);
}

TEST(Base64, EncodingHasNoPaddingNoLineBreakAndExactLength)
{
    for (size_t nLength = 0; nLength <= 300; ++nLength) {
        SCOPED_TRACE(nLength);
        const std::string strText = Base64Encode(PatternBytes(nLength));
        // This is 4n/3 rounded up: 1 byte gives 2 characters, 2 give 3, 3 give 4. Padding would
        // round up to a multiple of four instead.
        EXPECT_EQ(strText.size(), (4 * nLength + 2) / 3);
        EXPECT_EQ(strText.find_first_of("=\r\n"), std::string::npos);
        EXPECT_EQ(Base64Decode(strText), PatternBytes(nLength));
    }
}

TEST(Base64, MatchesTheLineBreakingFormUpTo56BytesAndReadsItBackBeyond)
{
    for (size_t nLength = 0; nLength <= 255; ++nLength) {
        SCOPED_TRACE(nLength);
        const std::vector<uint8_t> bytes = PatternBytes(nLength);
        const std::string strOld = LineBreakingEncode(bytes);
        // At 56 bytes there are 18 full groups and a partial one, so no break has been written;
        // from 57 on the two forms differ.
        if (nLength <= 56) {
            EXPECT_EQ(Base64Encode(bytes), strOld);
        }
        std::string strOldJoined;
        for (const char ch : strOld) {
            if (ch != '\r' && ch != '\n')
                strOldJoined += ch;
        }
        EXPECT_EQ(Base64Encode(bytes), strOldJoined);
        EXPECT_EQ(Base64Decode(strOld), bytes);
    }
}

TEST(Base64, DecoderSkipsEveryCharacterOutsideTheAlphabet)
{
    const std::string strAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The range takes in NUL, "=" and the bytes from 128 up, which are negative where char is
    // signed.
    for (int nByte = 0; nByte < 256; ++nByte) {
        const char ch = static_cast<char>(nByte);
        if (strAlphabet.find(ch) != std::string::npos)
            continue;
        SCOPED_TRACE(nByte);
        std::string strNoisy;
        // The noise stands before, between and after the characters, so a decoder that stopped at
        // "=" or NUL would return nothing.
        for (const char chEncoded : std::string("Zm9vYmE")) {
            strNoisy += ch;
            strNoisy += chEncoded;
        }
        strNoisy += ch;
        EXPECT_EQ(Text(Base64Decode(strNoisy)), "fooba");
    }
}

TEST(Base64, DecoderReadsPaddedAndLineBrokenForms)
{
    const CodecCase kRows[] = {
        {"one padding character", "fooba", "Zm9vYmE="},
        {"two padding characters", "foob", "Zm9vYg=="},
        {"padding in the middle does not end the text", "foobar", "Zm9v=YmFy"},
        {"CR LF between groups", "foobar", "Zm9v\r\nYmFy"},
        {"CR LF inside a group", "foobar", "Zm\r\n9vYmFy"},
        {"blanks and tabs", "foobar", " Zm9v\tYm Fy "},
        {"only padding and breaks gives nothing", "", "==\r\n=="},
    };
    for (const CodecCase& row : kRows) {
        SCOPED_TRACE(row.pszName);
        EXPECT_EQ(Text(Base64Decode(row.pszEncoded)), row.pszPlain);
    }
}

TEST(Base64, DecoderDropsTheSpareBitsOfAPartialGroup)
{
    struct PartialCase {
        const char* pszName;
        const char* pszEncoded;
        std::vector<uint8_t> expected;
    };
    // "Zh" holds the bits 011001 100001: the first eight are 0x66, "f", and the last four are
    // dropped, so it decodes like "Zg". A lone character has only six bits, too few for a byte.
    const PartialCase kRows[] = {
        {"a lone character gives no byte", "Z", {}},
        {"a lone character after a group gives only the group", "Zm9vY", Bytes("foo")},
        {"two characters give one byte, low bits ignored", "Zh", Bytes("f")},
        {"three characters give two bytes, low bits ignored", "Zm/", {0x66, 0x6F}},
        {"spare bits all set", "//", {0xFF}},
        {"three spare-bit characters", "///", {0xFF, 0xFF}},
    };
    for (const PartialCase& row : kRows) {
        SCOPED_TRACE(row.pszName);
        EXPECT_EQ(Base64Decode(row.pszEncoded), row.expected);
    }
}

TEST(Base64, EveryByteValueSurvives)
{
    std::vector<uint8_t> bytes;
    for (int nByte = 0; nByte < 256; ++nByte)
        bytes.push_back(static_cast<uint8_t>(nByte));
    // Dropping 0, 1 or 2 leading bytes leaves 256, 255 or 254, with remainders 1, 0 and 2, and
    // moves each remaining value to another place within its group.
    for (size_t nOffset = 0; nOffset < 3; ++nOffset) {
        SCOPED_TRACE(nOffset);
        const std::vector<uint8_t> shifted(bytes.begin() + static_cast<std::ptrdiff_t>(nOffset), bytes.end());
        EXPECT_EQ(Base64Decode(Base64Encode(shifted)), shifted);
    }
}

} // namespace
