/*
 * Finds the oldest peer with a given name and role, by walking the table or by asking the name
 * index, whose keys are checked against the table again so that a stale one is skipped.
 */
#include "relay/PeerTable.h"

bool PassesRole(const PeerInfo& peer, RoleFilter filter)
{
    switch (filter) {
    case RoleFilter::Servers:
        return IsServer(peer);
    case RoleFilter::Viewers:
        return !IsServer(peer);
    case RoleFilter::Any:
        break;
    }
    return true;
}

PeerTable::iterator FirstByName(PeerTable& peers, std::string_view strName, RoleFilter filter)
{
    for (auto it = peers.begin(); it != peers.end(); ++it) {
        if (it->second.m_strName == strName && PassesRole(it->second, filter))
            return it;
    }
    return peers.end();
}

void CNameIndex::Remove(ConnectionKey nKey, const std::string& strName)
{
    auto it = m_keys.find(strName);
    if (it == m_keys.end())
        return;
    it->second.erase(nKey);
    // An emptied set goes too, so that names no peer holds any longer do not pile up in the map.
    if (it->second.empty())
        m_keys.erase(it);
}

// The reference ends when Remove takes the name's last key; an unknown name gets a shared empty
// set.
const std::set<ConnectionKey>& CNameIndex::KeysOf(const std::string& strName) const
{
    static const std::set<ConnectionKey> kNone;
    auto it = m_keys.find(strName);
    return it == m_keys.end() ? kNone : it->second;
}

PeerTable::iterator FirstByName(PeerTable& peers, const CNameIndex& index, const std::string& strName,
                                RoleFilter filter)
{
    for (ConnectionKey nKey : index.KeysOf(strName)) {
        auto it = peers.find(nKey);
        if (it != peers.end() && it->second.m_strName == strName && PassesRole(it->second, filter))
            return it;
    }
    return peers.end();
}
