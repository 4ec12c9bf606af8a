#pragma once
// One admitted peer in the peer table.

#include "PeerLink.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>

struct PeerInfo {
    std::string m_strName;           // the name given at login
    std::string m_strAddress;        // the relay-side address of its connection
    std::string m_strEndpoint;       // the peer's address and port, for the log
    int32_t m_nRole = 0;             // 0 server, anything else viewer
    std::set<std::string> m_viewers; // for a server: the viewers attached to it, in byte order
    std::unique_ptr<CPeerLink> m_pLink;
    uint64_t m_nClaimOrder = 0; // in a cluster, the order of the name's claim; 0 otherwise
    // The server its last PK_EVENTS went to, the name they carried, and the route last given to
    // its link.
    ConnectionKey m_nEventsServer = 0;
    std::string m_strEventsServer;
    DirectRoute m_route;
};
