#pragma once
// Builders of the messages a server or a viewer sends (the PK_CONTROL payload's layout is the
// wire's: wire/ControlPayload.h). Every record that carries data owns it in m_data.

#include "wire/ControlPayload.h"
#include "wire/Packet.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// PK_CONTROL carrying the payload (cut to 65,535 bytes, the most its u16 count can say).
CPacket MakeControlWithPayload(std::span<const uint8_t> payload);
CPacket MakeControl(uint32_t dwField0, uint16_t wSubKind, std::string_view strServer, std::string_view strViewer,
                    std::span<const uint8_t> tail = {});

CPacket MakeLogin(std::string_view strName, int32_t nRole, std::string_view strDigest);

// PK_SERVER_DATA for the viewers of strServer. With dwFlag 0 the relay's peers also carry dwExtra.
CPacket MakeServerData(std::string_view strServer, std::span<const uint8_t> data, std::string_view strInfo = {},
                       uint32_t dwFlag = 0, uint32_t dwExtra = 0, std::string_view strTail = {});
CPacket MakeServerText(std::string_view strServer, std::string_view strInfo, const std::array<uint8_t, 16>& block = {});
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
