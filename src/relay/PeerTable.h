#pragma once
// The peer table: every admitted connection by its key, so every walk and every search by name
// goes in accept order, oldest first. The table has no index by name: it holds few entries, and
// the first match in key order is what decides between a server and a viewer sharing a name.

#include "relay/PeerInfo.h"

#include <map>
#include <string_view>

using PeerTable = std::map<ConnectionKey, PeerInfo>;

enum class RoleFilter { Any, Servers, Viewers };

inline bool IsServer(const PeerInfo& peer) { return peer.m_nRole == 0; }
bool PassesRole(const PeerInfo& peer, RoleFilter filter);

// The first entry in key order whose name equals strName exactly (byte by byte, case and blanks
// included) and whose role passes the filter; end() when there is none.
PeerTable::iterator FirstByName(PeerTable& peers, std::string_view strName, RoleFilter filter);
