/*
 * Cuts an address to its family's prefix length and prints the result, both from one clamped
 * length so that mask and text agree.
 */
#include "net/SourcePrefix.h"

#include <algorithm>

namespace {

size_t PrefixBits(const IpAddress& address, const SourcePrefix& prefix)
{
    const int nBits = address.m_bV4 ? prefix.m_nV4Bits : prefix.m_nV6Bits;
    // A negative length becomes 0, which clears every byte and makes the whole family one source.
    return static_cast<size_t>(std::clamp<int>(nBits, 0, static_cast<int>(address.BitCount())));
}

} // namespace

IpAddress SourceOf(const IpAddress& address, const SourcePrefix& prefix)
{
    IpAddress source = address;
    const size_t nBits = PrefixBits(address, prefix);
    for (size_t nByte = 0; nByte < address.BitCount() / 8; ++nByte) {
        const size_t nFirstBit = nByte * 8;
        if (nFirstBit + 8 <= nBits)
            continue;
        const size_t nKeep = nBits > nFirstBit ? nBits - nFirstBit : 0;
        // The cast keeps the low byte: for a /20, byte 2 keeps 4 bits, 0xFF00 >> 4 is 0x0FF0, mask
        // 0xF0; keeping 0 bits gives 0x00.
        source.m_bytes[nByte] &= static_cast<uint8_t>(0xFF00u >> nKeep);
    }
    return source;
}

std::string SourceText(const IpAddress& address, const SourcePrefix& prefix)
{
    const size_t nBits = PrefixBits(address, prefix);
    if (nBits == address.BitCount())
        return address.ToText();
    return SourceOf(address, prefix).ToText() + "/" + std::to_string(nBits);
}
