#pragma once
// Builders of the messages a server or a viewer sends, and the layout of the PK_CONTROL payload.
// Every record that carries data owns it: m_pData points into the record's own m_data.

#include "wire/Packet.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Sub-kinds of a PK_CONTROL payload.
inline constexpr uint16_t kControlRequest = 1; // viewer to the server it names
inline constexpr uint16_t kControlReply = 2;   // server to the viewer it names
inline constexpr uint16_t kControlJoin = 3;    // viewer attaches itself to the server it names

// The payload, little-endian: u32 field0, u16 sub-kind, u16 len1, server name, u16 len2, viewer
// name, then the tail. A name longer than 65,535 bytes is cut to that length.
std::vector<uint8_t> MakeControlPayload(uint32_t dwField0, uint16_t wSubKind, std::string_view strServer,
                                        std::string_view strViewer, std::span<const uint8_t> tail = {});

// A payload read back the way the relay reads it: fields past the end read as 0, a name the
// payload holds only in part takes the bytes present, and a name ends at its first NUL.
struct ControlFields {
    uint32_t m_dwField0 = 0;
    uint16_t m_wSubKind = 0;
    std::string m_strServer;
    std::string m_strViewer;
    std::vector<uint8_t> m_tail;
    bool m_bShort = false; // the payload ended before the tail
};
ControlFields ParseControlPayload(std::span<const uint8_t> payload);

// PK_CONTROL carrying the payload (cut to 65,535 bytes, the most its u16 count can say).
CPacket MakeControlWithPayload(std::span<const uint8_t> payload);
CPacket MakeControl(uint32_t dwField0, uint16_t wSubKind, std::string_view strServer, std::string_view strViewer,
                    std::span<const uint8_t> tail = {});

CPacket MakeLogin(std::string_view strName, int32_t nRole, std::string_view strDigest);

// PK_SERVER_DATA for the viewers of strServer. With dwFlag 0 the relay's peers also carry dwExtra.
CPacket MakeServerData(std::string_view strServer, std::span<const uint8_t> data, std::string_view strInfo = {},
                       uint32_t dwFlag = 0, uint32_t dwExtra = 0, std::string_view strTail = {});
CPacket MakeServerText(std::string_view strServer, std::string_view strInfo,
                       const std::array<uint8_t, 16>& block = {});
CPacket MakeServerBuffers(std::string_view strServer, std::span<const uint8_t> buf1 = {},
                          std::span<const uint8_t> buf2 = {});
CPacket MakeEvents(std::string_view strServer, std::vector<PacketEvent> events);

// nCount events whose fields differ from one event to the next, so that reordering or loss shows.
std::vector<PacketEvent> SampleEvents(size_t nCount);
// nLength bytes of a pattern that depends on nSeed and on the position.
std::vector<uint8_t> PatternBytes(size_t nLength, uint32_t nSeed = 0);

// "PK_SERVER_DATA" for 7, "kind 11" for an unknown kind.
std::string KindName(uint8_t nKind);
// A kind from its name (PK_SERVER_DATA, server_data) or its number (7); 0 when not one.
uint8_t ParseKind(std::string_view strKind);
