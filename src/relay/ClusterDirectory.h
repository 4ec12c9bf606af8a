#pragma once
// The cluster's one name space as the core sees it: names claimed across every node, the claims
// the other nodes hold, and which nodes are alive. The core does no I/O here either: an
// implementation talks to the shared store on threads of its own and reports back through
// CClusterDirectoryEvents, always on the core's thread, one event at a time.
//
// Name rules across the cluster are those of one relay's table: no two viewers share a name, and a
// server is admitted only if no peer of either role carries its name (a viewer may carry the name
// of a server admitted before it). A claim is answered exactly once; two nodes racing for one name
// never both get Granted.

#include <cstdint>
#include <string>

// One claimed name, as every node's copy of the directory holds it.
struct ClusterClaim {
    std::string m_strName; // raw bytes, as the login gave them (any byte, up to the frame limit)
    int32_t m_nRole = 0;   // as the login gave it: 0 server, anything else viewer
    std::string m_strNode; // the node whose peer holds the name
    uint64_t m_nOrder = 0; // the cluster-wide order of claims (earlier is smaller); never reused
};

enum class ClaimResult {
    Granted,     // the name is this node's; m_nOrder of the answer is the claim's order
    Taken,       // another peer, on any node, holds the name under the rules above
    Unavailable, // the store did not answer within the deadline, or this node may not admit now
};

class CClusterDirectoryEvents {
public:
    virtual ~CClusterDirectoryEvents() = default;
    // The one answer to Claim(nTicket, ...). A Granted answer comes only after every other node's
    // claim of a smaller order, and every release the store held before this claim, has been
    // reported: a login admitted here sees every name claimed before its own, as on one relay (a
    // viewer's server list names a server that logged in before it on any node, and its first
    // request for that server is routed, not taken for one for nobody).
    virtual void OnClaimAnswered(uint64_t nTicket, ClaimResult result, uint64_t nOrder) = 0;
    // Another node's claim appeared, or went (its peer departed, or its node was found dead and
    // its claims purged).
    virtual void OnRemoteClaim(const ClusterClaim& claim) = 0;
    virtual void OnRemoteRelease(const ClusterClaim& claim) = 0;
    // One of this node's granted claims is no longer this node's (another node took the name while
    // this one was cut off from the store): its local holder must be ended.
    virtual void OnClaimLost(const ClusterClaim& claim) = 0;
    // Membership: a node is alive, with the address its node links listen on; a node stopped
    // renewing its lease and is dead (its remote claims are released before or with this event).
    virtual void OnNodeUp(const std::string& strNode, const std::string& strLinkAddress) = 0;
    virtual void OnNodeDown(const std::string& strNode) = 0;
    // Whether this node may admit logins now (reachable store, or within the grace after a cut).
    virtual void OnAdmittingChanged(bool bCanAdmit) = 0;
};

class CClusterDirectory {
public:
    virtual ~CClusterDirectory() = default;
    virtual const std::string& NodeName() const = 0;
    // Claims strName for a peer of this node that logs in with nRole. Answered once through
    // OnClaimAnswered with nTicket; Unavailable when no answer came within nDeadlineMs.
    virtual void Claim(uint64_t nTicket, const std::string& strName, int32_t nRole, int nDeadlineMs) = 0;
    // Gives up a claim this node was granted; a claim that is no longer this node's (by its order)
    // is left alone.
    virtual void Release(const std::string& strName, int32_t nRole, uint64_t nOrder) = 0;
    virtual bool CanAdmit() const = 0;
};
