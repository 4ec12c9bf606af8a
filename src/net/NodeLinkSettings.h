#pragma once
// What a node link hub is made with, and the figures it gives for /status and /metrics.

#include "net/NodeLinkWire.h"
#include "wire/Codec.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct NodeLinkSettings {
    std::string m_strNodeName;     // this node's name, unique in the cluster
    std::vector<uint8_t> m_secret; // the cluster secret, as the secret file holds it
    // Where links from other nodes are taken: a numeric IPv4 or IPv6 address and a port ("[::]:0").
    // Port 0, the default, is a free port of the kernel's choosing, so that several nodes share a
    // machine without an option each; the daemon announces ListenAddress() with the address the
    // other nodes reach it at.
    std::string m_strListen = "0.0.0.0:0";

    // Bytes queued for one link and not yet written, messages and their frames (shared frames
    // counted whole, since the queue keeps them alive). Past it Send refuses: the core decides
    // what a refused message means for its peers. Four full-size frames with room to spare.
    size_t m_nMaxQueueBytes = 256u * 1024 * 1024;
    // What the other node may claim for one message; past either the link is ended. The core's
    // headers name peers and servers (names are under a login frame's 64 KiB); frames are bounded
    // by the relay's own frame limit, prefix included.
    NodeLinkBounds m_bounds{1u << 20, kDefaultMaxFrameBytes + kFramePrefixBytes};

    // From the connect (or the accept) to both proofs checked; a link that has not proved the
    // secret by then is closed.
    int m_nHandshakeTimeoutMs = 5000;
    // A link that has sent nothing for this long sends a heartbeat; one that has received nothing
    // (heartbeats included) for DeadAfterMs is ended. Keepalive and TCP_USER_TIMEOUT use the same
    // bound, so a half-open link is found whether or not it has data in flight.
    int m_nHeartbeatMs = 1000;
    int m_nDeadAfterMs = 5000;
    // Dialing again after a failed attempt or a drop waits this long, doubling up to the most.
    int m_nDialBackoffMinMs = 50;
    int m_nDialBackoffMaxMs = 2000;

    // Lines for the operator (links up and down, refused handshakes, failed dials), given on the
    // core's thread; no secret or proof is ever in them. Empty: the net layer's warnings.
    std::function<void(const std::string&)> m_log;
};

// A link whose queue reaches the high mark is reported busy to the core, and not busy once it is
// back under the low mark: far enough under the bound that what the core does about it takes
// effect before Send refuses, far enough apart that a link at its limit is not reported at every
// message.
inline size_t NodeLinkBusyBytes(const NodeLinkSettings& settings)
{
    return settings.m_nMaxQueueBytes / 8;
}
inline size_t NodeLinkIdleBytes(const NodeLinkSettings& settings)
{
    return NodeLinkBusyBytes(settings) / 4;
}

// One link as it stands, read on the core's thread. Counters run from the node's first
// SetNodeAddress and survive drops.
struct NodeLinkFigures {
    std::string m_strNode;
    std::string m_strAddress; // where its links listen, as last set
    bool m_bUp = false;       // as the core has been told
    uint64_t m_nBytesOut = 0; // written to the socket, handshake and heartbeats included
    uint64_t m_nBytesIn = 0;
    uint64_t m_nMessagesOut = 0; // node messages written whole
    uint64_t m_nMessagesIn = 0;
    uint64_t m_nFramesOut = 0; // of those, the ones with a peer frame
    uint64_t m_nFramesIn = 0;
    uint64_t m_nUps = 0;             // times the link came up
    uint64_t m_nReconnects = 0;      // times it came up again after the first
    uint64_t m_nDroppedMessages = 0; // accepted by Send but not written whole: the link went first
    size_t m_nQueuedBytes = 0;
    bool m_bBusy = false; // as the core has been told
};

struct NodeLinkHubFigures {
    std::string m_strListenAddress;
    uint64_t m_nRefusedHandshakes = 0; // links that did not prove the secret or named no known node
    uint64_t m_nFailedDials = 0;       // attempts that did not connect or did not finish the handshake
    // Bytes of messages the links delivered that the core has not handled yet, and whether links
    // are not being read until it has (the core is behind).
    size_t m_nBacklogBytes = 0;
    bool m_bReadingHeld = false;
    std::vector<NodeLinkFigures> m_links;
};
