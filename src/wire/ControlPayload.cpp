/*
 * Turns a control payload into its fields and back. Reading moves one cursor through the payload,
 * so the calls on the reader must follow the wire order. The cursor advances by what the fields
 * claim, not by what is present, which keeps later fields from being read out of the wrong bytes.
 * Writing appends the same fields in the same order to one vector.
 */
#include "wire/ControlPayload.h"

#include <algorithm>
#include <cstddef>

namespace {

constexpr size_t kMaxTextLength = 0xFFFF;

// Reads the fields in order; a field past the end reads as 0 and marks the payload short.
class CPayloadReader {
public:
    explicit CPayloadReader(std::span<const uint8_t> payload) : m_payload(payload) {}

    // Least significant byte first: 0x34 0x12 gives 0x1234, and 0x34 alone at the end gives 0x34
    // with the short mark set. A width above 4 would shift past the 32-bit value.
    uint32_t Number(size_t nWidth)
    {
        uint32_t nValue = 0;
        for (size_t i = 0; i < nWidth; ++i, ++m_nPos) {
            if (m_nPos < m_payload.size())
                nValue |= uint32_t{m_payload[m_nPos]} << (8 * i);
            else
                m_bShort = true;
        }
        return nValue;
    }

    std::string Text()
    {
        const size_t nLength = Number(2);
        // The cursor may already be past the end; without this clamp the subtraction below would
        // wrap around.
        const size_t nStart = std::min(m_nPos, m_payload.size());
        const size_t nPresent = std::min(nLength, m_payload.size() - nStart);
        if (nPresent < nLength)
            m_bShort = true;
        // With a length of 10 and 3 bytes left, the text keeps 3 and the cursor ends 7 past the
        // end, so the next text is empty.
        m_nPos += nLength;
        const auto first = m_payload.begin() + static_cast<std::ptrdiff_t>(nStart);
        const auto last = first + static_cast<std::ptrdiff_t>(nPresent);
        return std::string(first, std::find(first, last, uint8_t{0}));
    }

    std::span<const uint8_t> Rest() const
    {
        return m_nPos < m_payload.size() ? m_payload.subspan(m_nPos) : std::span<const uint8_t>();
    }
    bool Short() const { return m_bShort; }

private:
    std::span<const uint8_t> m_payload;
    size_t m_nPos = 0;
    bool m_bShort = false;
};

void PutNumber(std::vector<uint8_t>& out, uint32_t nValue, size_t nWidth)
{
    for (size_t i = 0; i < nWidth; ++i)
        out.push_back(static_cast<uint8_t>(nValue >> (8 * i)));
}

void PutText(std::vector<uint8_t>& out, std::string_view strText)
{
    // The cut keeps the written length equal to the bytes that follow it; a reader would otherwise
    // lose its place.
    const size_t nLength = std::min(strText.size(), kMaxTextLength);
    PutNumber(out, static_cast<uint32_t>(nLength), 2);
    out.insert(out.end(), strText.begin(), strText.begin() + static_cast<std::ptrdiff_t>(nLength));
}

} // namespace

ControlPayload ReadControlPayload(std::span<const uint8_t> payload)
{
    CPayloadReader reader(payload);
    ControlPayload fields;
    fields.m_dwField0 = reader.Number(4);
    fields.m_wKind = static_cast<uint16_t>(reader.Number(2));
    fields.m_strServer = reader.Text();
    fields.m_strViewer = reader.Text();
    fields.m_tail = reader.Rest();
    fields.m_bShort = reader.Short();
    return fields;
}

std::vector<uint8_t> WriteControlPayload(uint32_t dwField0, uint16_t wKind, std::string_view strServer,
                                         std::string_view strViewer, std::span<const uint8_t> tail)
{
    std::vector<uint8_t> payload;
    // The 10 is 4 + 2 for the numbers and 2 for each text's length.
    payload.reserve(10 + std::min(strServer.size(), kMaxTextLength) + std::min(strViewer.size(), kMaxTextLength) +
                    tail.size());
    PutNumber(payload, dwField0, 4);
    PutNumber(payload, wKind, 2);
    PutText(payload, strServer);
    PutText(payload, strViewer);
    payload.insert(payload.end(), tail.begin(), tail.end());
    return payload;
}
