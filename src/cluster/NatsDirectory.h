#pragma once
// The cluster's name space and membership in a NATS JetStream key-value bucket (ClusterKeys.h
// names its records).
//
// Claims. A viewer's claim creates v.<hash> (create-if-absent: of any number of racers exactly one
// succeeds). A server's claim creates s.<hash>, then reads v.<hash> from the stream's leader; when
// a viewer holds the name it gives its record back (purged by its revision) and answers Taken.
// This keeps one relay's rules in every interleaving: two viewers, or two servers, cannot both
// create one key. A server and a viewer racing for one name: when the viewer's create precedes the
// server's read in the stream, the server sees it and backs out (the viewer came first, as if the
// server had logged in after it, and a viewer may carry a server's name while the server may not
// come after a viewer); when it does not, the viewer's create comes after the server's in the
// stream, so the server came first and a viewer may join a server's name. The read goes to the
// leader, never to a replica that may lag behind the create. A hash collision finds the key taken:
// Taken, never two holders. A claim's revision is its cluster-wide order.
//
// Releases and every removal purge a record only while it still has the revision seen (libnats 3.4.1
// has no delete with a revision: the purge is published on the key's subject with the key-value
// purge headers and JetStream's expected last subject sequence, which is what a delete with a
// revision is on the wire).
//
// Membership: every node rewrites its heartbeat n.<hash of node> every lease/3; every node watches
// the whole bucket and decides on its own clock (LeaseBook.h) who is dead; survivors purge the
// dead node's records by the revisions they saw.
//
// A node name is this node's only while its heartbeat is: Start() refuses a name whose heartbeat
// changed within a lease (another node with that name is alive); one that stood still for a lease
// is taken over. Cut off from NATS, the node keeps its sessions, refuses claims after a grace of
// min(2 s, lease/4) (OnAdmittingChanged(false)), and once back re-asserts its claims: a claim
// record that is gone is created again; one another node holds now is lost (OnClaimLost).
//
// Threads: libnats's, and five of this class's (the watch, the store requests in order, the
// heartbeat, the deadlines and lease ticks, the purges of dead nodes' records). Cut off from NATS, requests fail at once rather
// than at their time limits. Every event reaches the core through the poster, on the core's
// thread, and none after the directory is destroyed. Destroying it releases nothing, as a killed
// node would; Leave() is the orderly way out.

#include "cluster/ClusterClock.h"
#include "cluster/ClusterSettings.h"
#include "relay/ClusterDirectory.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum class NatsState { Connecting, Connected, Reconnecting, Closed };
const char* NatsStateName(NatsState state); // "connecting", "connected", "reconnecting", "closed"

struct ClusterMember {
    std::string m_strNode;
    std::string m_strLinkAddress;
    uint64_t m_nStartMs = 0; // its wall clock at its start
    bool m_bAlive = true;
    bool m_bSelf = false;
    int64_t m_nSinceChangeMs = 0; // since its heartbeat last changed, on this node's clock
};

struct ClusterMetrics {
    // Upper bounds (milliseconds) of the claim latency's buckets; the last bucket is everything above.
    static constexpr std::array<int, 10> kLatencyBoundsMs{1, 2, 5, 10, 25, 50, 100, 250, 500, 1000};
    uint64_t m_nClaimsGranted = 0;
    uint64_t m_nClaimsTaken = 0;
    uint64_t m_nClaimsUnavailable = 0;
    // From Claim to its answer, every answer counted once (not cumulative per bucket).
    std::array<uint64_t, kLatencyBoundsMs.size() + 1> m_claimLatency{};
    uint64_t m_nClaimLatencyCount = 0;
    uint64_t m_nClaimLatencySumUs = 0;
    uint64_t m_nLeaseLosses = 0;   // granted claims another node took while this one was cut off
    uint64_t m_nDeadNodesSeen = 0; // nodes this one found dead
    uint64_t m_nReconnects = 0;
    NatsState m_natsState = NatsState::Connecting;
    bool m_bCanAdmit = false;
    bool m_bNameTakenOver = false; // another node took this node's name while it was cut off
    std::vector<ClusterMember> m_members;
};

enum class ClusterLogLevel { Error, Warn, Info, Debug };
using ClusterLogSink = std::function<void(ClusterLogLevel, const std::string&)>;

struct ClusterStart {
    enum class Result {
        Started,
        NameInUse,   // another live node has this node's name (the daemon exits 78)
        Unreachable, // NATS did not answer, refused the login or has no JetStream
        Invalid,     // the settings cannot work
    };
    Result m_result = Result::Started;
    std::string m_strMessage;
};

class CNatsDirectory : public CClusterDirectory {
public:
    // Runs a function on the core's thread, later, in the order given.
    using Poster = std::function<void(std::function<void()>)>;

    // Events go to the thread this is constructed on (it must run a Qt event loop).
    CNatsDirectory(ClusterSettings settings, CClusterDirectoryEvents& events, const CClusterClock* pClock = nullptr);
    CNatsDirectory(ClusterSettings settings, CClusterDirectoryEvents& events, Poster poster,
                   const CClusterClock* pClock = nullptr);
    // Leaves the bucket as it is (claims and heartbeat stay until the others find this node dead).
    ~CNatsDirectory() override;
    CNatsDirectory(const CNatsDirectory&) = delete;
    CNatsDirectory& operator=(const CNatsDirectory&) = delete;

    // Log lines, on the core's thread; set before Start.
    void SetLog(ClusterLogSink sink);

    // Connects, opens (or creates) the bucket, takes the node name and waits for the bucket's
    // current state. Blocks up to the start timeout, and up to a lease more when the name's
    // heartbeat is there and must be seen standing still before it is taken over.
    ClusterStart Start();
    // The orderly end: claims and heartbeat purged (each by its revision), nothing admitted after.
    void Leave();

    // The link address as announced (an address without host, ":7000", gets the local address of
    // the NATS connection).
    std::string LinkAddress() const;
    ClusterMetrics Metrics() const;

    // CClusterDirectory
    const std::string& NodeName() const override { return m_strNode; }
    void Claim(uint64_t nTicket, const std::string& strName, int32_t nRole, int nDeadlineMs) override;
    void Release(const std::string& strName, int32_t nRole, uint64_t nOrder) override;
    bool CanAdmit() const override;

private:
    struct State;
    std::string m_strNode;
    std::unique_ptr<State> m_pState;
};
