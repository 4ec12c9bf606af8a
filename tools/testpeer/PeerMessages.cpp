/*
 * Builds message records for the test peer by setting the kind and the members that go with it,
 * leaving the rest at their defaults and the encoding to others. Input spans are copied into the
 * record, so it doesn't depend on the caller's buffers. Sample events and pattern bytes are
 * computed from an index or a seed alone, so both ends of a test can produce the same content.
 * KindName and ParseKind translate between kind numbers and their names.
 */
#include "testpeer/PeerMessages.h"

#include "wire/KindNames.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace {

constexpr size_t kMaxU16 = 0xFFFF;

} // namespace

CPacket MakeControlWithPayload(std::span<const uint8_t> payload)
{
    CPacket packet;
    packet.m_nKind = PK_CONTROL;
    // The count member has 16 bits, so a longer payload is cut to 65535 bytes. Uncut, 70000 bytes
    // would be stored with a count of 4464 (70000 - 65536).
    const size_t nLength = std::min(payload.size(), kMaxU16);
    packet.m_data.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(nLength));
    packet.m_wDataLen = static_cast<uint16_t>(nLength);
    return packet;
}

CPacket MakeControl(uint32_t dwField0, uint16_t wSubKind, std::string_view strServer, std::string_view strViewer,
                    std::span<const uint8_t> tail)
{
    // The length limit of MakeControlWithPayload applies to the fields and tail together, so a
    // long tail loses its end.
    return MakeControlWithPayload(WriteControlPayload(dwField0, wSubKind, strServer, strViewer, tail));
}

CPacket MakeLogin(std::string_view strName, int32_t nRole, std::string_view strDigest)
{
    CPacket packet;
    packet.m_nKind = PK_LOGIN;
    packet.m_strDigest = strDigest;
    packet.m_strName = strName;
    packet.m_nRole = nRole;
    return packet;
}

CPacket MakeServerData(std::string_view strServer, std::span<const uint8_t> data, std::string_view strInfo,
                       uint32_t dwFlag, uint32_t dwExtra, std::string_view strTail)
{
    CPacket packet;
    packet.m_nKind = PK_SERVER_DATA;
    packet.m_strServer = strServer;
    packet.m_strInfo = strInfo;
    packet.m_strTail = strTail;
    packet.m_dwFlag = dwFlag;
    packet.m_dwExtra = dwExtra;
    packet.m_data.assign(data.begin(), data.end());
    // The count is taken from the stored copy, so it agrees with the bytes, as DataViewText in the
    // formatter expects.
    packet.m_nDataLen = static_cast<uint32_t>(packet.m_data.size());
    return packet;
}

CPacket MakeServerText(std::string_view strServer, std::string_view strInfo, const std::array<uint8_t, 16>& block)
{
    CPacket packet;
    packet.m_nKind = PK_SERVER_TEXT;
    packet.m_strServer = strServer;
    packet.m_strInfo = strInfo;
    packet.m_block = block;
    return packet;
}

CPacket MakeServerBuffers(std::string_view strServer, std::span<const uint8_t> buf1, std::span<const uint8_t> buf2)
{
    CPacket packet;
    packet.m_nKind = PK_SERVER_BUFFERS;
    packet.m_strServer = strServer;
    packet.m_buf1.assign(buf1.begin(), buf1.end());
    packet.m_buf2.assign(buf2.begin(), buf2.end());
    return packet;
}

CPacket MakeEvents(std::string_view strServer, std::vector<PacketEvent> events)
{
    CPacket packet;
    packet.m_nKind = PK_EVENTS;
    // For this kind the server's name travels in m_strName, not in m_strServer; FormatPacket reads
    // it from there.
    packet.m_strName = strServer;
    packet.m_events = std::move(events);
    return packet;
}

// Each field follows from the index, so a swapped or lost event shows. The 16-bit fields wrap in
// long runs: wE2 is back at 0 for index 65280, while dwE1 goes on counting.
std::vector<PacketEvent> SampleEvents(size_t nCount)
{
    std::vector<PacketEvent> events(nCount);
    for (size_t i = 0; i < nCount; ++i) {
        const auto n = static_cast<uint32_t>(i);
        PacketEvent& event = events[i];
        event.dwE1 = n + 1;
        event.wE2 = static_cast<uint16_t>(0x100 + n);
        event.dwE3 = 0x01000000u + n;
        event.dwE4 = 0xFFFFFFFFu - n;
        event.dwE5 = n * 7;
        for (size_t b = 0; b < event.qwE6.size(); ++b)
            event.qwE6[b] = static_cast<uint8_t>(n + b);
        event.wE7 = static_cast<uint16_t>(0xE700 + n);
    }
    return events;
}

std::vector<uint8_t> PatternBytes(size_t nLength, uint32_t nSeed)
{
    std::vector<uint8_t> bytes(nLength);
    uint32_t nState = nSeed * 2654435761u + 1;
    for (size_t i = 0; i < nLength; ++i) {
        // The unsigned arithmetic wraps at 32 bits by design. Seed 0 starts from state 1, and the
        // first step gives 1015568748, whose top byte is 60. The top byte is used because the low
        // bits of such a generator repeat after short periods.
        nState = nState * 1664525u + 1013904223u;
        bytes[i] = static_cast<uint8_t>(nState >> 24);
    }
    return bytes;
}

std::string KindName(uint8_t nKind)
{
    if (IsKnownKind(nKind))
        return KindConstantName(nKind);
    return "kind " + std::to_string(nKind);
}

// A text that is a whole number is judged by range alone, and 0 means no match. Something like
// "7x" isn't consumed to its end, so it goes on to the names and fails there.
uint8_t ParseKind(std::string_view strKind)
{
    unsigned nValue = 0;
    const char* pEnd = strKind.data() + strKind.size();
    if (const auto [pStop, ec] = std::from_chars(strKind.data(), pEnd, nValue);
        ec == std::errc() && pStop == pEnd && !strKind.empty())
        return nValue >= PK_DIGEST && nValue <= PK_SERVER_BUFFERS ? static_cast<uint8_t>(nValue) : 0;

    std::string strUpper;
    for (const char c : strKind)
        strUpper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (uint8_t nKind = PK_DIGEST; nKind <= PK_SERVER_BUFFERS; ++nKind) {
        const std::string_view strName = KindConstantName(nKind);
        // Dropping the first three characters removes the PK_ prefix, so "server_list" matches as
        // well as "PK_SERVER_LIST". The loop relies on the kinds being consecutive numbers.
        if (strUpper == strName || strUpper == strName.substr(3))
            return nKind;
    }
    return 0;
}
