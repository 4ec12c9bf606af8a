#pragma once
// What a link can tell of itself at one moment, for the status: where the peer is, what waits for
// it, how long it was held back, and (where a wrapper counts them) its traffic. Taken as a copy,
// so the reader needs to know nothing of how the link is built.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The peer's own address and port, as accept gave them.
struct PeerEndpoint {
    std::string m_strAddress; // IPv4 dotted decimal or IPv6 text; empty if unknown
    uint16_t m_nPort = 0;
    bool m_bV6 = false;

    // "192.0.2.1:40000" or "[2001:db8::1]:40000"; empty when unknown.
    std::string Text() const
    {
        if (m_strAddress.empty())
            return {};
        return (m_bV6 ? "[" + m_strAddress + "]" : m_strAddress) + ":" + std::to_string(m_nPort);
    }
};

struct LinkFigures {
    PeerEndpoint m_remote;      // kept after the connection closes
    size_t m_nQueuedBytes = 0;  // handed to the link and not yet written; 0 once closed
    bool m_bHeldBack = false;   // not read for the rate limits at this moment
    uint64_t m_nHeldBackNs = 0; // so in all, up to the end of its last such wait
    // Counted where a wrapper counts traffic.
    uint64_t m_nFramesIn = 0, m_nBytesIn = 0, m_nFramesOut = 0, m_nBytesOut = 0;
    std::optional<std::chrono::system_clock::time_point> m_connectedSince;
};
