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
