#pragma once
// What the relay reads of a PK_CONTROL payload. The payload is little-endian: 4 bytes the relay
// does not look at, a 2-byte sub-kind, then two texts, each a 2-byte length and its bytes (the
// server's name, then the viewer's name). Whatever follows belongs to the peers.

#include <cstdint>
#include <span>
#include <string>

enum ControlKind : uint16_t {
    CTL_REQUEST = 1, // viewer to the peer named by the first text
    CTL_REPLY = 2,   // server to the viewer named by the second text
    CTL_JOIN = 3,    // attaches the viewer (second text) to the peer named by the first text
};

struct ControlPayload {
    uint16_t m_wKind = 0;     // a ControlKind, or anything else (then the message is ignored)
    std::string m_strServer;  // the first text
    std::string m_strViewer;  // the second text
};

// Peers may send payloads of any length, so nothing here may read past the end: bytes of a field
// beyond the payload read as 0, a text the payload holds only in part keeps the bytes present,
// and a text ends early at a NUL byte.
ControlPayload ReadControlPayload(std::span<const uint8_t> payload);
