#include "host/Printable.h"

#include <cstdint>

namespace {

// The length of the well-formed UTF-8 sequence at the start of strText (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0 when it does not start with one; its code
// point goes to nCodePoint.
size_t Utf8Sequence(std::string_view strText, uint32_t& nCodePoint)
{
    const auto b0 = static_cast<unsigned char>(strText[0]);
    size_t nLength = 0;
    unsigned char nLow = 0x80; // bounds of the second byte, narrower after E0, ED, F0 and F4
    unsigned char nHigh = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        nLength = 2;
        nCodePoint = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        nLength = 3;
        nCodePoint = b0 & 0x0Fu;
        if (b0 == 0xE0)
            nLow = 0xA0;
        if (b0 == 0xED)
            nHigh = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        nLength = 4;
        nCodePoint = b0 & 0x07u;
        if (b0 == 0xF0)
            nLow = 0x90;
        if (b0 == 0xF4)
            nHigh = 0x8F;
    } else {
        return 0;
    }
    if (strText.size() < nLength)
        return 0;
    for (size_t i = 1; i < nLength; ++i) {
        const auto b = static_cast<unsigned char>(strText[i]);
        const unsigned char nMin = i == 1 ? nLow : 0x80;
        const unsigned char nMax = i == 1 ? nHigh : 0xBF;
        if (b < nMin || b > nMax)
            return 0;
        nCodePoint = (nCodePoint << 6) | (b & 0x3Fu);
    }
    return nLength;
}

void AppendEscaped(std::string& strOut, std::string_view strBytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : strBytes) {
        const auto b = static_cast<unsigned char>(ch);
        strOut += "\\x";
        strOut += kHex[b >> 4];
        strOut += kHex[b & 0x0F];
    }
}

} // namespace

std::string Printable(std::string_view strText)
{
    std::string strOut;
    strOut.reserve(strText.size());
    while (!strText.empty()) {
        const auto b = static_cast<unsigned char>(strText[0]);
        size_t nLength = 1;
        bool bPrintable = false;
        if (b < 0x80) {
            bPrintable = b >= 0x20 && b != 0x7F;
        } else {
            uint32_t nCodePoint = 0;
            nLength = Utf8Sequence(strText, nCodePoint);
            bPrintable = nLength > 0 && nCodePoint >= 0xA0; // U+0080..U+009F are the C1 controls
            if (nLength == 0)
                nLength = 1; // an invalid sequence is escaped byte by byte
        }
        if (bPrintable)
            strOut.append(strText.substr(0, nLength));
        else
            AppendEscaped(strOut, strText.substr(0, nLength));
        strText.remove_prefix(nLength);
    }
    return strOut;
}
