/*
 * Builds the one-line text of a record by starting with its kind name and appending the fields
 * that belong to that kind. Texts go through QuoteText and byte runs through HexBytes, which cut
 * long input and escape or encode it so that no line break gets into the output. For the two kinds
 * with a separate data count, HeldData first settles which bytes are really there, and both the
 * printed data and the control payload parser work from that span.
 */
#include "testpeer/FormatPacket.h"

#include "testpeer/PeerMessages.h"

#include <algorithm>
#include <cstdio>

namespace {

// Limits for the lists of a record. The full count is printed before the items, so a cut list
// still tells its real size.
constexpr size_t kMaxNamesShown = 16;
constexpr size_t kMaxEventsShown = 2;

std::string Hex32(uint32_t nValue)
{
    char sz[16];
    std::snprintf(sz, sizeof sz, "0x%08x", nValue);
    return sz;
}

// Length, then the first bytes: "3 bytes [01 02 03]".
std::string DataText(std::span<const uint8_t> bytes)
{
    std::string strOut = std::to_string(bytes.size()) + " bytes";
    if (!bytes.empty())
        strOut += " [" + HexBytes(bytes) + "]";
    return strOut;
}

// The data bytes of kinds 7 and 9 that the record holds up to the count: its own (a record decoded
// from a body that ended early holds fewer than its count says), or a sender's outside view.
std::span<const uint8_t> HeldData(const CPacket& packet, size_t nCount)
{
    // The outside view carries no length of its own, so whoever sets m_pData has to keep at least
    // nCount bytes behind it for as long as the record is formatted.
    if (packet.m_pData != nullptr)
        return {packet.m_pData, nCount};
    // Bytes held beyond the count are left out, and a count beyond the held bytes is cut down to
    // them.
    return {packet.m_data.data(), std::min(nCount, packet.m_data.size())};
}

// A count with fewer bytes behind it is shown as such rather than read past them.
std::string DataViewText(const CPacket& packet, size_t nCount)
{
    const std::span<const uint8_t> held = HeldData(packet, nCount);
    // A count of 0 ends here as "0 bytes", so the branches below deal only with missing bytes.
    // With a count of 10 and 4 bytes held, the text is "10 bytes (4 held)" and then those 4 in
    // hex.
    if (held.size() == nCount)
        return DataText(held);
    if (held.empty())
        return std::to_string(nCount) + " bytes (no data view)";
    return std::to_string(nCount) + " bytes (" + std::to_string(held.size()) + " held) [" + HexBytes(held) + "]";
}

std::string EventText(const PacketEvent& event)
{
    return "{" + std::to_string(event.dwE1) + "," + std::to_string(event.wE2) + "," + std::to_string(event.dwE3) + "," +
           std::to_string(event.dwE4) + "," + std::to_string(event.dwE5) + "," + HexBytes(event.qwE6, 8) + "," +
           std::to_string(event.wE7) + "}";
}

// An unnamed sub-kind keeps its number in the text, since the command line can send any 16-bit
// value.
std::string ControlKindName(uint16_t wSubKind)
{
    switch (wSubKind) {
    case CTL_REQUEST:
        return "CTL_REQUEST";
    case CTL_REPLY:
        return "CTL_REPLY";
    case CTL_JOIN:
        return "CTL_JOIN";
    default:
        return "sub-kind " + std::to_string(wSubKind);
    }
}

} // namespace

// The limit counts bytes of the input, not the escaped characters, so the output can be longer
// than nMaxBytes. A 70-byte text with the limit 64 shows 64 bytes, the closing quote and then
// "...(70 bytes)".
std::string QuoteText(std::string_view strText, size_t nMaxBytes)
{
    std::string strOut = "\"";
    const size_t nShown = std::min(strText.size(), nMaxBytes);
    for (size_t i = 0; i < nShown; ++i) {
        // Without the unsigned type a byte such as 0xE9 could be negative and print as a
        // sign-extended number instead of \xe9.
        const auto c = static_cast<unsigned char>(strText[i]);
        // Quotes and backslashes are escaped too, so the closing quote and a real \xNN can't be
        // confused with the text's own characters.
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            strOut += static_cast<char>(c);
        } else {
            char sz[8];
            std::snprintf(sz, sizeof sz, "\\x%02x", c);
            strOut += sz;
        }
    }
    strOut += '"';
    if (nShown < strText.size())
        strOut += "...(" + std::to_string(strText.size()) + " bytes)";
    return strOut;
}

// Spaces stand only between bytes, and " ..." marks a cut: 20 bytes with the default limit give 16
// pairs and the mark. Empty input gives an empty string.
std::string HexBytes(std::span<const uint8_t> bytes, size_t nMaxBytes)
{
    std::string strOut;
    const size_t nShown = std::min(bytes.size(), nMaxBytes);
    for (size_t i = 0; i < nShown; ++i) {
        char sz[4];
        std::snprintf(sz, sizeof sz, "%02x", bytes[i]);
        if (i > 0)
            strOut += ' ';
        strOut += sz;
    }
    // A run of exactly nMaxBytes is complete and gets no mark.
    if (nShown < bytes.size())
        strOut += " ...";
    return strOut;
}

// Only the fields of the record's own kind are read, so values left in other members don't show
// up.
std::string FormatPacket(const CPacket& packet)
{
    std::string strOut = KindName(packet.m_nKind);
    switch (packet.m_nKind) {
    case 0:
        strOut += " (no message)";
        break;
    case PK_DIGEST:
        strOut += " digest=" + QuoteText(packet.m_strDigest);
        break;
    case PK_VIEWER_LEFT:
        strOut += " code=" + std::to_string(packet.m_wCode) + " viewer=" + QuoteText(packet.m_strText);
        break;
    case PK_WELCOME:
        strOut += " connection=" + std::to_string(packet.m_nConnection);
        break;
    case PK_EVENTS: {
        strOut += " server=" + QuoteText(packet.m_strName) + " events=" + std::to_string(packet.m_events.size());
        const size_t nShown = std::min(packet.m_events.size(), kMaxEventsShown);
        for (size_t i = 0; i < nShown; ++i)
            strOut += " " + EventText(packet.m_events[i]);
        if (nShown < packet.m_events.size())
            strOut += " ...";
        break;
    }
    case PK_SERVER_TEXT:
        strOut += " server=" + QuoteText(packet.m_strServer) + " info=" + QuoteText(packet.m_strInfo) + " block=[" +
                  HexBytes(packet.m_block) + "]";
        break;
    case PK_LOGIN:
        // Role 0 is labelled server and any other number viewer, matching the help text of --role.
        // The number itself is printed as well.
        strOut += " name=" + QuoteText(packet.m_strName) + " role=" + std::to_string(packet.m_nRole) +
                  (packet.m_nRole == 0 ? " (server)" : " (viewer)") + " digest=(" +
                  std::to_string(packet.m_strDigest.size()) + " chars)";
        break;
    case PK_SERVER_DATA:
        strOut += " server=" + QuoteText(packet.m_strServer) + " info=" + QuoteText(packet.m_strInfo) +
                  " tail=" + QuoteText(packet.m_strTail) + " A=" + Hex32(packet.m_dwA) + " B=" + Hex32(packet.m_dwB) +
                  " C=" + Hex32(packet.m_dwC) + " D=" + Hex32(packet.m_dwD) + " flag=" + Hex32(packet.m_dwFlag);
        // The extra value is printed only beside a zero flag; with another flag its absence from
        // the line says nothing about the member.
        if (packet.m_dwFlag == 0)
            strOut += " extra=" + Hex32(packet.m_dwExtra);
        strOut += " block=[" + HexBytes(packet.m_block) + "] data=" + DataViewText(packet, packet.m_nDataLen);
        break;
    case PK_SERVER_LIST: {
        strOut += " names=" + std::to_string(packet.m_names.size()) + " [";
        const size_t nShown = std::min(packet.m_names.size(), kMaxNamesShown);
        for (size_t i = 0; i < nShown; ++i)
            strOut += (i > 0 ? ", " : "") + QuoteText(packet.m_names[i]);
        if (nShown < packet.m_names.size())
            strOut += ", ...";
        strOut += "]";
        break;
    }
    case PK_CONTROL: {
        strOut += " payload=" + DataViewText(packet, packet.m_wDataLen);
        // The payload is parsed from the held bytes, not from the count, so the parser is never
        // given a span longer than a decoded record's own data. With nothing held, the line ends
        // after the payload text.
        const std::span<const uint8_t> payload = HeldData(packet, packet.m_wDataLen);
        if (payload.empty())
            break;
        const ControlPayload control = ReadControlPayload(payload);
        strOut += " field0=" + Hex32(control.m_dwField0) + " " + ControlKindName(control.m_wKind) +
                  " server=" + QuoteText(control.m_strServer) + " viewer=" + QuoteText(control.m_strViewer) +
                  " tail=" + DataText(control.m_tail);
        // The fields are printed even for a short payload, and this note tells the reader that
        // they may be incomplete.
        if (control.m_bShort)
            strOut += " (short payload)";
        break;
    }
    case PK_SERVER_BUFFERS:
        strOut += " server=" + QuoteText(packet.m_strServer) + " hdr=" + Hex32(packet.m_dwHdr1) + "," +
                  Hex32(packet.m_dwHdr2) + "," + Hex32(packet.m_dwHdr3) + "," + Hex32(packet.m_dwHdr4) + "," +
                  Hex32(packet.m_dwHdr5) + " w=" + std::to_string(packet.m_wHdr1) + "," +
                  std::to_string(packet.m_wHdr2) + "," + std::to_string(packet.m_wHdr3) + "," +
                  std::to_string(packet.m_wHdr4) + " buf1=" + DataText(packet.m_buf1) +
                  " after1=" + Hex32(packet.m_dwAfter1) + " buf2=" + DataText(packet.m_buf2) +
                  " after2=" + Hex32(packet.m_dwAfter2);
        break;
    default:
        strOut += " (unknown kind)";
        break;
    }
    return strOut;
}
