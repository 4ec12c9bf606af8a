#include "settings/Base64.h"

#include <nettle/base64.h>

namespace {

bool IsAlphabetCharacter(char ch)
{
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '/';
}

} // namespace

std::string Base64Encode(std::span<const uint8_t> bytes)
{
    if (bytes.empty())
        return {};
    // nettle writes whole groups, the last one padded with "="; the stored form has no padding, so
    // the text keeps only the ceil(4n/3) characters that carry bits.
    std::string strText(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
    base64_encode_raw(strText.data(), bytes.size(), bytes.data());
    strText.resize((bytes.size() * 4 + 2) / 3);
    return strText;
}

std::vector<uint8_t> Base64Decode(std::string_view strText)
{
    // nettle refuses a character outside the alphabet other than blanks, text after an "=", and a
    // final partial group without its padding. The stored form is read more leniently: every
    // character outside the alphabet is skipped wherever it stands, and a partial group gives the
    // whole bytes it holds. So only the alphabet's characters reach nettle, and its verdict on the
    // end of the text (bits left over) is not asked for: those bits are dropped.
    std::string strAlphabetOnly;
    strAlphabetOnly.reserve(strText.size());
    for (const char ch : strText) {
        if (IsAlphabetCharacter(ch))
            strAlphabetOnly += ch;
    }
    if (strAlphabetOnly.empty())
        return {};

    std::vector<uint8_t> bytes(BASE64_DECODE_LENGTH(strAlphabetOnly.size()));
    base64_decode_ctx context;
    base64_decode_init(&context);
    size_t nLength = bytes.size();
    if (!base64_decode_update(&context, &nLength, bytes.data(), strAlphabetOnly.size(), strAlphabetOnly.data()))
        return {}; // not reached: every character given is one of the alphabet's
    bytes.resize(nLength);
    return bytes;
}
