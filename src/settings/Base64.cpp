#include "settings/Base64.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kNotInAlphabet = -1;

constexpr std::array<int8_t, 256> MakeDecodeTable()
{
    std::array<int8_t, 256> table{};
    table.fill(kNotInAlphabet);
    for (int8_t nValue = 0; nValue < 64; ++nValue)
        table[static_cast<uint8_t>(kAlphabet[nValue])] = nValue;
    return table;
}

constexpr std::array<int8_t, 256> kDecodeTable = MakeDecodeTable();

} // namespace

std::string Base64Encode(std::span<const uint8_t> bytes)
{
    std::string strText;
    strText.reserve((bytes.size() * 4 + 2) / 3);

    size_t nPos = 0;
    for (; nPos + 3 <= bytes.size(); nPos += 3) {
        const uint32_t nGroup = (uint32_t{bytes[nPos]} << 16) | (uint32_t{bytes[nPos + 1]} << 8) |
                                uint32_t{bytes[nPos + 2]};
        strText += kAlphabet[(nGroup >> 18) & 0x3F];
        strText += kAlphabet[(nGroup >> 12) & 0x3F];
        strText += kAlphabet[(nGroup >> 6) & 0x3F];
        strText += kAlphabet[nGroup & 0x3F];
    }

    const size_t nRest = bytes.size() - nPos;
    if (nRest == 0)
        return strText;
    uint32_t nGroup = uint32_t{bytes[nPos]} << 16;
    if (nRest == 2)
        nGroup |= uint32_t{bytes[nPos + 1]} << 8;
    strText += kAlphabet[(nGroup >> 18) & 0x3F];
    strText += kAlphabet[(nGroup >> 12) & 0x3F];
    if (nRest == 2)
        strText += kAlphabet[(nGroup >> 6) & 0x3F];
    return strText;
}

std::vector<uint8_t> Base64Decode(std::string_view strText)
{
    std::vector<uint8_t> bytes;
    bytes.reserve(strText.size() * 3 / 4 + 3);

    // Bits collect most significant first; every full byte is taken out as soon as it is there,
    // so whatever is left at the end is the dropped tail of a partial group.
    uint32_t nBits = 0;
    int nBitCount = 0;
    for (const char ch : strText) {
        const int8_t nValue = kDecodeTable[static_cast<uint8_t>(ch)];
        if (nValue == kNotInAlphabet)
            continue;
        nBits = (nBits << 6) | static_cast<uint32_t>(nValue);
        nBitCount += 6;
        if (nBitCount >= 8) {
            nBitCount -= 8;
            bytes.push_back(static_cast<uint8_t>(nBits >> nBitCount));
            nBits &= (1u << nBitCount) - 1;
        }
    }
    return bytes;
}
