#pragma once
// The presence record of an admitted peer: in the section named by the relay-side address of its
// connection, the key below holds the peer's name.

#include "relay/PeerInfo.h"

#include <string>
#include <string_view>

inline constexpr const char* kServerNameKey = "Server Name";
inline constexpr const char* kViewerNameKey = "Viewer Name";

inline const char* PresenceKey(const PeerInfo& peer) { return peer.m_nRole == 0 ? kServerNameKey : kViewerNameKey; }

// The name as it may be written into the profile file. A peer chooses its own name, and a CR or LF
// in it would start a new line of the file (a forged key or section, say a new port or password),
// so each of them becomes '?'.
std::string PresenceValue(std::string_view strName);
