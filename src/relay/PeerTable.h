#pragma once
// The peer table: every admitted connection by its key, so every walk and every search by name
// goes in accept order, oldest first; the first match in key order is what decides between a
// server and a viewer sharing a name. The name index beside it keeps that order per name, so that
// finding a peer costs the peers of that name, not the whole table.

#include "relay/PeerInfo.h"

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

using PeerTable = std::map<ConnectionKey, PeerInfo>;

enum class RoleFilter { Any, Servers, Viewers };

inline bool IsServer(const PeerInfo& peer)
{
    return peer.m_nRole == 0;
}
bool PassesRole(const PeerInfo& peer, RoleFilter filter);

// The first entry in key order whose name equals strName exactly (byte by byte, case and blanks
// included) and whose role passes the filter; end() when there is none.
PeerTable::iterator FirstByName(PeerTable& peers, std::string_view strName, RoleFilter filter);

// The keys of the table's entries by name, each name's keys in key order. Kept by whoever adds to
// or takes from the table.
class CNameIndex {
public:
    void Add(ConnectionKey nKey, const std::string& strName) { m_keys[strName].insert(nKey); }
    void Remove(ConnectionKey nKey, const std::string& strName);
    void Clear() { m_keys.clear(); }
    // The keys under the name, in key order; empty when none.
    const std::set<ConnectionKey>& KeysOf(const std::string& strName) const;

private:
    std::unordered_map<std::string, std::set<ConnectionKey>> m_keys;
};

// FirstByName through the index: the same entry, found among the peers of that name only.
PeerTable::iterator FirstByName(PeerTable& peers, const CNameIndex& index, const std::string& strName,
                                RoleFilter filter);
