/*
 * Extracts the sub-kind and two names from a payload that may be cut short anywhere. No step
 * reports failure, so a caller sees a short payload only as zero or shortened fields.
 */
#include "relay/ControlPayload.h"

#include <algorithm>
#include <cstddef>

// A little-endian field of nWidth bytes at nOffset; the bytes beyond the payload count as 0.
static uint32_t ReadField(std::span<const uint8_t> payload, size_t nOffset, size_t nWidth)
{
    uint32_t nValue = 0;
    for (size_t i = 0; i < nWidth && nOffset + i < payload.size(); ++i)
        nValue |= uint32_t{payload[nOffset + i]} << (8 * i);
    return nValue;
}

static std::string ReadText(std::span<const uint8_t> payload, size_t nOffset, size_t nLength)
{
    // Without this, the subtraction below would wrap and the iterator would pass the end.
    if (nOffset >= payload.size())
        return {};
    const auto first = payload.begin() + static_cast<std::ptrdiff_t>(nOffset);
    const auto last = first + static_cast<std::ptrdiff_t>(std::min(nLength, payload.size() - nOffset));
    return std::string(first, std::find(first, last, uint8_t{0}));
}

ControlPayload ReadControlPayload(std::span<const uint8_t> payload)
{
    ControlPayload fields;
    fields.m_wKind = static_cast<uint16_t>(ReadField(payload, 4, 2));

    const size_t nServerLength = ReadField(payload, 6, 2);
    fields.m_strServer = ReadText(payload, 8, nServerLength);

    // Steps over the declared length, not the text kept, which may have stopped at a NUL: with
    // length 5, the second length is at 13 and its text at 15.
    const size_t nViewerOffset = 8 + nServerLength;
    const size_t nViewerLength = ReadField(payload, nViewerOffset, 2);
    fields.m_strViewer = ReadText(payload, nViewerOffset + 2, nViewerLength);
    return fields;
}
