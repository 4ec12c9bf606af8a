#pragma once
// What the admin endpoint and the window show of a running relay: a snapshot taken on the core's
// thread, and its two outside forms, the Prometheus text exposition format and JSON.

#include "host/status/TrafficLink.h"
#include "net/AcceptPolicy.h"
#include "net/IoQueue.h"
#include "relay/RelayCounters.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CRelayCore;

struct PeerStatus {
    ConnectionKey m_nConnection = 0;
    std::string m_strName;
    bool m_bServer = false;
    std::string m_strAddress; // the peer's own address
    uint16_t m_nPort = 0;
    std::string m_strNode; // a cluster's node: this node's name
    // For a server the viewers attached to it; for a viewer the servers it has joined.
    std::vector<std::string> m_partners;
    uint64_t m_nBytesIn = 0, m_nBytesOut = 0, m_nFramesIn = 0, m_nFramesOut = 0;
    uint64_t m_nQueuedBytes = 0;
    std::optional<std::chrono::system_clock::time_point> m_connectedSince;
    // Not read for the rate limits: now, and in all up to the end of its last such wait.
    bool m_bHeldBack = false;
    uint64_t m_nHeldBackMs = 0;
};

// The limits on what peers send (bytes a second, 0: none) and what they did.
struct RateStatus {
    uint64_t m_nPeerRate = 0;
    uint64_t m_nPeerBurst = 0; // in effect: as given, or one second at the rate
    uint64_t m_nTotalRate = 0;
    uint64_t m_nHeldBackNow = 0; // connections not read for the limits at this moment
    uint64_t m_nHeldBackNs = 0;  // over every connection, closed ones too
};

struct ListenerStatus {
    bool m_bListening = false;
    uint16_t m_nPort = 0;
    bool m_bAccepting = false;
    std::string m_strPausedWhy; // empty while accepting
    std::optional<std::chrono::system_clock::time_point> m_pausedUntil;
};

// Whether the presence records in the profile match the table.
struct PresenceStatus {
    bool m_bFailing = false;
    uint64_t m_nFailures = 0; // writes the profile refused, in all
    size_t m_nWaiting = 0;    // operations waiting to be tried again
    std::string m_strLastError;
};

// One node of a cluster: its place in it, as the directory and the node links see it.
struct ClusterLinkStatus {
    std::string m_strNode;
    std::string m_strAddress;
    bool m_bUp = false;
    uint64_t m_nBytesIn = 0, m_nBytesOut = 0, m_nFramesIn = 0, m_nFramesOut = 0;
    uint64_t m_nMessagesIn = 0, m_nMessagesOut = 0;
    uint64_t m_nUps = 0, m_nReconnects = 0, m_nDroppedMessages = 0, m_nQueuedBytes = 0;
};
struct ClusterMemberStatus {
    std::string m_strNode;
    std::string m_strLinkAddress;
    bool m_bAlive = false;
    bool m_bSelf = false;
};
struct ClusterPeerStatus { // a peer of another node, as the directory's copy holds it
    std::string m_strName;
    bool m_bServer = false;
    std::string m_strNode;
    uint64_t m_nOrder = 0;
};
struct ClusterStatus {
    std::string m_strNode;
    std::string m_strLinkAddress;
    std::string m_strNatsState; // "connecting", "connected", "reconnecting", "closed"
    bool m_bCanAdmit = false;
    std::vector<ClusterMemberStatus> m_members;
    std::vector<ClusterLinkStatus> m_links;
    std::vector<ClusterPeerStatus> m_remotePeers; // in claim order
    uint64_t m_nClaimsGranted = 0, m_nClaimsTaken = 0, m_nClaimsUnavailable = 0;
    std::vector<int> m_latencyBoundsMs;   // the claim latency's bucket bounds
    std::vector<uint64_t> m_claimLatency; // per bucket (one more than the bounds), not cumulative
    uint64_t m_nClaimLatencyCount = 0, m_nClaimLatencySumUs = 0;
    uint64_t m_nLeaseLosses = 0, m_nDeadNodesSeen = 0, m_nNatsReconnects = 0;
    uint64_t m_nRefusedHandshakes = 0, m_nFailedDials = 0;
};

struct RelayStatus {
    ListenerStatus m_listener;
    std::vector<PeerStatus> m_peers; // in table order
    size_t m_nPending = 0;           // accepted, not yet logged in (held ones included)
    size_t m_nHeld = 0;              // of those, held by per-source pacing before their greeting
    uint64_t m_nQueuedBytes = 0;     // over every admitted peer
    uint64_t m_nDroppedFrames = 0;   // queued for a peer whose connection closed before they went out
    uint64_t m_nDroppedBytes = 0;    // their bytes not written
    PassedOnTraffic m_passedOn;      // forwarded by the I/O threads without the core, by kind
    RateStatus m_rates;
    PresenceStatus m_presence;
    std::optional<ClusterStatus> m_cluster; // a cluster's node only
};

// Reads the core's table and the links' counters. Only on the core's thread.
RelayStatus ReadRelayStatus(const CRelayCore& core, bool bListening, uint16_t nPort, bool bPaused,
                            std::optional<std::chrono::system_clock::time_point> acceptTimerDue);

struct MetricsSources {
    const RelayStatus* m_pStatus = nullptr;
    const RelayCounters* m_pCore = nullptr;
    const TrafficCounters* m_pTraffic = nullptr;
    const CAcceptPolicy* m_pPolicy = nullptr; // may be null
    std::string m_strVersion;
};
std::string MetricsText(const MetricsSources& sources);
std::string StatusJson(const RelayStatus& status);

// A name as a JSON string: quotes, backslashes and control bytes escaped, and every byte past
// ASCII written as the character of the same number (names are bytes in the peers' code page, not
// necessarily UTF-8), so the output is always valid JSON and plain ASCII.
std::string JsonString(const std::string& strText);
std::string TimeText(std::chrono::system_clock::time_point time); // RFC 3339, UTC, milliseconds
