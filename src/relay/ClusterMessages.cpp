/*
 * Turns a NodeHeader into bytes for a node link and back. Encoder and decoder handle the fields in
 * the same order, so a layout change has to be made in both. Decoding moves one cursor forward and
 * yields a whole header or nothing; a partly filled one is never returned.
 */
#include "relay/ClusterMessages.h"

namespace {

// Shifting puts the low byte first whatever the host's byte order: 0x0102 in 4 bytes becomes 02 01
// 00 00.
void PutInteger(std::vector<uint8_t>& out, uint64_t nValue, int nBytes)
{
    for (int i = 0; i < nBytes; ++i)
        out.push_back(static_cast<uint8_t>(nValue >> (8 * i)));
}

void PutText(std::vector<uint8_t>& out, const std::string& strText)
{
    PutInteger(out, strText.size(), 4);
    out.insert(out.end(), strText.begin(), strText.end());
}

// Reads forward through the header; a read past the end fails and leaves the reader failed.
class CHeaderReader {
public:
    explicit CHeaderReader(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    bool Integer(uint64_t& nValue, int nBytes)
    {
        // The cursor never passes the end, so this subtraction cannot wrap.
        if (m_bytes.size() - m_nAt < static_cast<size_t>(nBytes))
            return false;
        nValue = 0;
        for (int i = 0; i < nBytes; ++i)
            nValue |= static_cast<uint64_t>(m_bytes[m_nAt + i]) << (8 * i);
        m_nAt += nBytes;
        return true;
    }
    // The length is checked against the bytes present before the text takes any memory.
    bool Text(std::string& strText)
    {
        uint64_t nLength = 0;
        // The length field is consumed first, so the remainder compared here is what follows it.
        if (!Integer(nLength, 4) || m_bytes.size() - m_nAt < nLength)
            return false;
        strText.assign(reinterpret_cast<const char*>(m_bytes.data() + m_nAt), nLength);
        m_nAt += nLength;
        return true;
    }
    bool AtEnd() const { return m_nAt == m_bytes.size(); }

private:
    std::span<const uint8_t> m_bytes;
    size_t m_nAt = 0;
};

} // namespace

std::vector<uint8_t> EncodeNodeHeader(const NodeHeader& header)
{
    std::vector<uint8_t> out;
    // The fixed part already counts both length fields, so this is the exact final size.
    out.reserve(kNodeHeaderFixedBytes + header.m_strName.size() + header.m_strViewer.size());
    out.push_back(kNodeHeaderVersion);
    out.push_back(static_cast<uint8_t>(header.m_kind));
    out.push_back(static_cast<uint8_t>(header.m_filter));
    PutInteger(out, header.m_nOrder, 8);
    PutInteger(out, header.m_nSenderOrder, 8);
    PutText(out, header.m_strName);
    PutText(out, header.m_strViewer);
    return out;
}

std::optional<NodeHeader> DecodeNodeHeader(std::span<const uint8_t> bytes)
{
    CHeaderReader reader(bytes);
    uint64_t nVersion = 0, nKind = 0, nFilter = 0;
    NodeHeader header;
    if (!reader.Integer(nVersion, 1) || nVersion != kNodeHeaderVersion || !reader.Integer(nKind, 1) ||
        !reader.Integer(nFilter, 1))
        return std::nullopt;
    // Checked before the cast, as a range: the kinds run from 1 to 6 without gaps, and a kind
    // added after Nobody needs a new upper bound here.
    if (nKind < static_cast<uint64_t>(NodeMessageKind::ToPeer) ||
        nKind > static_cast<uint64_t>(NodeMessageKind::Nobody))
        return std::nullopt;
    if (nFilter > static_cast<uint64_t>(NodeRoleFilter::Viewers))
        return std::nullopt;
    header.m_kind = static_cast<NodeMessageKind>(nKind);
    header.m_filter = static_cast<NodeRoleFilter>(nFilter);
    if (!reader.Integer(header.m_nOrder, 8) || !reader.Integer(header.m_nSenderOrder, 8) ||
        !reader.Text(header.m_strName) || !reader.Text(header.m_strViewer) || !reader.AtEnd())
        return std::nullopt;
    return header;
}
