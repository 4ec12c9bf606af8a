#pragma once
// The node's copy of the bucket as its watch delivers it, and the lease decisions made on it:
// which claims other nodes hold, which nodes are alive, which are dead and what of theirs must be
// purged. No I/O and no threads: it is fed with watch entries and clock ticks and answers with the
// events for the core and the purges for the store, so every decision is tested without NATS.
//
// NATS 2.9's key-value has no per-key expiry, and a key that is gone gives a watcher no event, so
// liveness is seen, not told: every node rewrites its heartbeat record within its lease, and a node
// none of whose records changed for a lease, on this node's own clock from when it last saw a
// change, is dead. Its claims are released here at once and purged from the bucket by the
// revisions seen here: if the node was not dead after all and wrote again meanwhile, the purge
// finds another revision and does nothing, and the new write makes the node alive again.
//
// While the watch is not caught up (at the start, cut off from NATS, watching again after a
// reconnection) nobody is declared dead: this node could not have seen their writes. Once caught
// up again every node gets a fresh lease.

#include "cluster/ClusterKeys.h"
#include "relay/ClusterDirectory.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One entry of the watch: a record written (put), or removed (a delete or purge marker).
struct WatchEntry {
    std::string m_strKey;
    uint64_t m_nRevision = 0;
    bool m_bRemoved = false;
    std::string m_strValue;
};

// What an entry or a tick means for the core, in order.
struct DirectoryEvent {
    enum class Kind { RemoteClaim, RemoteRelease, NodeUp, NodeDown };
    Kind m_kind = Kind::RemoteClaim;
    ClusterClaim m_claim;         // RemoteClaim, RemoteRelease
    std::string m_strNode;        // NodeUp, NodeDown
    std::string m_strLinkAddress; // NodeUp
};

// A record to purge, only while it still has this revision.
struct PurgeAction {
    std::string m_strKey;
    uint64_t m_nRevision = 0;
};

struct BookOutput {
    std::vector<DirectoryEvent> m_events;
    std::vector<PurgeAction> m_purges;
    bool m_bOwnRecordsChanged = false; // one of this node's claim records came, changed or went
    bool m_bOwnHeartbeatGone = false;  // this node's heartbeat was removed (it was thought dead)
    int m_nNodesFoundDead = 0;
};

// One of this node's claim records as the bucket holds it.
struct OwnRecord {
    uint64_t m_nRevision = 0;
    std::string m_strName;
};

struct MemberView {
    std::string m_strNode;
    std::string m_strLinkAddress;
    uint64_t m_nStartMs = 0;
    bool m_bAlive = true;
    int64_t m_nSinceChangeMs = 0; // since this node last saw its heartbeat change
};

class CLeaseBook {
public:
    CLeaseBook(std::string strSelf, int64_t nLeaseMs);

    void OnEntry(const WatchEntry& entry, int64_t nNowMs, BookOutput& out);
    void OnTick(int64_t nNowMs, BookOutput& out);
    // The watch was cut (no deaths until caught up again).
    void Suspend();
    // The watch starts again from the bucket's current state: a record it does not deliver again
    // before OnCaughtUp is gone.
    void BeginResync();
    // The watch has delivered the bucket's state as of its start.
    void OnCaughtUp(int64_t nNowMs, BookOutput& out);

    // How soon the purges of a dead node's records still there are sent again: within a second,
    // so that a purge that failed still frees its name within the lease and a second.
    int64_t PurgeRetryMs() const { return std::min<int64_t>(m_nLeaseMs / 3, 1000); }

    bool CaughtUp() const { return m_bCaughtUp; }
    // The highest revision the watch delivered: a record of this node's written at or below it and
    // not in OwnRecords() is gone from the bucket. Revisions compare within one generation of the
    // watch only (a NATS that lost its store counts from 1 again); a record written in an earlier
    // generation and missing now is gone.
    uint64_t LastRevision() const { return m_nLastRevision; }
    uint64_t Generation() const { return m_nGeneration; }
    std::map<std::string, OwnRecord> OwnRecords() const;
    std::vector<MemberView> Members(int64_t nNowMs) const;
    // Every claim another node holds, as reported to the core.
    std::vector<ClusterClaim> RemoteClaims() const;

private:
    struct Record {
        RecordClass m_class = RecordClass::Server;
        uint64_t m_nRevision = 0;
        std::string m_strNode;
        std::string m_strName; // claims
        int32_t m_nRole = 0;
        bool m_bReported = false;
        bool m_bConfirmed = true; // delivered again since BeginResync
    };
    struct Node {
        std::string m_strHeartbeatKey; // empty while no heartbeat is known
        std::string m_strHeartbeatValue;
        std::string m_strLinkAddress;
        uint64_t m_nStartMs = 0;
        int64_t m_nLastChangeMs = 0;
        int64_t m_nLastPurgeMs = 0;
        int m_nRecords = 0; // its records in m_records
        bool m_bDead = false;
        bool m_bAnnounced = false; // NodeUp sent and no NodeDown since
    };

    // bGone: removed from the bucket, not replaced by a newer record under its key.
    void Remove(std::map<std::string, Record>::iterator it, bool bGone, BookOutput& out);
    void SawLife(const std::string& strNode, int64_t nNowMs, BookOutput& out);
    void Announce(const std::string& strNode, Node& node, BookOutput& out);
    void Die(const std::string& strNode, Node& node, int64_t nNowMs, BookOutput& out);
    void QueuePurges(const std::string& strNode, BookOutput& out) const;
    static ClusterClaim ClaimOf(const Record& record);

    std::string m_strSelf;
    int64_t m_nLeaseMs;
    std::map<std::string, Record> m_records; // by key
    std::map<std::string, Node> m_nodes;     // by node name
    uint64_t m_nLastRevision = 0;
    uint64_t m_nGeneration = 0;
    bool m_bCaughtUp = false;
};
