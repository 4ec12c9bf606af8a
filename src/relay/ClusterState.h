#pragma once
// What the relay core keeps when it is one node of a cluster: the other nodes' claims (the
// directory's copy), the logins waiting for their claim's answer, and who talks to whom across
// node links. Where each piece lives:
//  - a server's node keeps the server's viewer set, remote viewers' names included, and for each
//    remote viewer the node it is on, so that a frame of the server goes once to each such node;
//  - a viewer's node keeps which remote peer (by claim) each of its peers joined, so that one copy
//    of a server's frame reaches every viewer of that node that joined the server;
//  - every node keeps which nodes each of its viewers sent to, so that a link that drops ends the
//    peers whose messages may have been lost on it.

#include "relay/ClusterDirectory.h"
#include "relay/NodeLinks.h"
#include "relay/PeerInfo.h"

#include "wire/Packet.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct ClusterState {
    CClusterDirectory* m_pDirectory = nullptr;
    CNodeLinks* m_pLinks = nullptr;
    std::string m_strNode;

    // The other nodes' claims, by name: at most one server and one viewer per name.
    struct RemoteName {
        std::optional<ClusterClaim> m_server;
        std::optional<ClusterClaim> m_viewer;
    };
    std::unordered_map<std::string, RemoteName> m_remote;
    std::map<uint64_t, std::string> m_remoteServers; // the other nodes' servers in claim order

    // Logins that proved the password and wait for their name's claim.
    struct Claiming {
        PeerInfo m_peer; // without its link, which stays the waiting connection's
        uint64_t m_nTicket = 0;
        std::string m_strWho;
    };
    std::map<ConnectionKey, Claiming> m_claiming;
    // An answer's ticket to its login (key 0 once the login has gone), with what a late Granted
    // answer needs to give the name back.
    struct Ticket {
        ConnectionKey m_nKey = 0;
        std::string m_strName;
        int32_t m_nRole = 0;
    };
    std::map<uint64_t, Ticket> m_tickets;
    uint64_t m_nNextTicket = 1;

    std::map<uint64_t, ConnectionKey> m_localByOrder; // this node's peers by their claim
    std::set<uint64_t> m_lostClaims;                  // claims another node took: not to be given back

    // For each local peer: the remote viewers attached to it, and the node of each.
    std::map<ConnectionKey, std::map<std::string, std::string>> m_remoteViewersOf;
    // The remote peers (by claim) that local peers joined: the target's node, name and role, and
    // the names of the local peers that joined it.
    struct RemoteJoin {
        std::string m_strNode;
        std::string m_strName;
        bool m_bServer = false;
        std::set<std::string> m_joined;
    };
    std::map<uint64_t, RemoteJoin> m_remoteJoins;
    std::map<ConnectionKey, std::set<uint64_t>> m_joinsOf; // the same, by local peer
    // The nodes each local peer sent a viewer's message to (events, control, join).
    std::map<ConnectionKey, std::set<std::string>> m_sentTo;

    // Links with a backlog, and the local servers held (not read) for them: a server whose frames
    // go to a busy link's node is held until no busy link needs it any more.
    std::set<std::string> m_busyLinks;
    std::map<ConnectionKey, std::set<std::string>> m_heldFor;

    std::set<std::string> m_linksUp;
    std::map<std::string, std::string> m_nodeAddress; // the link address of each node up
    bool m_bStopping = false;
    bool m_bCanAdmit = false;
};
