#pragma once
// The PK_CONTROL payload, read as the relay reads it and written as the peers write it. It is
// little-endian: a 4-byte field the relay does not look at, a 2-byte sub-kind, then two texts, each
// a 2-byte length and its bytes (the server's name, then the viewer's name). Whatever follows is the
// peers' own.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum ControlKind : uint16_t {
    CTL_REQUEST = 1, // viewer to the peer named by the first text
    CTL_REPLY = 2,   // server to the viewer named by the second text
    CTL_JOIN = 3,    // attaches the viewer (second text) to the peer named by the first text
};

struct ControlPayload {
    uint32_t m_dwField0 = 0;
    uint16_t m_wKind = 0;            // a ControlKind, or anything else (then the relay ignores it)
    std::string m_strServer;         // the first text
    std::string m_strViewer;         // the second text
    std::span<const uint8_t> m_tail; // what follows the texts: a view into the payload read
    bool m_bShort = false;           // the payload ended before the end of the second text
};

// Peers may send payloads of any length, so nothing here reads past the end: bytes of a field
// beyond the payload read as 0, a text the payload holds only in part keeps the bytes present, and
// a text ends early at a NUL byte. The work is proportional to the payload, whatever its lengths say.
ControlPayload ReadControlPayload(std::span<const uint8_t> payload);

// The payload with these fields. A text longer than 65,535 bytes, the most its length can say, is
// cut to that; a NUL inside a text is written as it is.
std::vector<uint8_t> WriteControlPayload(uint32_t dwField0, uint16_t wKind, std::string_view strServer,
                                         std::string_view strViewer, std::span<const uint8_t> tail = {});
