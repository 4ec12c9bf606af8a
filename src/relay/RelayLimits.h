#pragma once
// The relay core's settings. The defaults are the relay's factory values.

#include "wire/Codec.h"

#include <cstddef>
#include <cstdint>

// How accepting is paced. Global: every accept pauses accepting for everyone, and a connection's
// admission deadline holds the next one back (the factory behaviour). Per source: the same pause
// and deadline hold back only further connections from the same address, so one address cannot
// keep everyone else out.
enum class AcceptPacing { Global, PerSource };

struct RelayLimits {
    int m_nAdmissionTimeoutMs = 5000;                  // a connection must log in within this time of its greeting
    int m_nAcceptPauseMs = 10000;                      // accepting pauses this long after each accept
    int m_nMaxPeers = 64;                              // accepting resumes only while fewer peers are admitted
    uint32_t m_nMaxFrameBytes = kDefaultMaxFrameBytes; // the largest frame from an admitted peer
    AcceptPacing m_acceptPacing = AcceptPacing::Global;
    // Per-source pacing only: connections accepted and not yet logged in (greeted or still held
    // back by their source's pause). Each costs a descriptor and a receive buffer. Past the
    // per-source bound a new connection from that source is ended; at the total, the source with
    // the most waiting gives up its newest to a newcomer from a source with fewer, and accepting
    // pauses only when no source has more than one waiting.
    int m_nMaxPending = 128;
    int m_nMaxPendingPerSource = 8;
    // A cluster's node: a login's name claim must be answered within this (well inside the
    // admission deadline), or the login is refused.
    int m_nClaimTimeoutMs = 3000;
};

// Per-source pacing keeps a record of each address whose pause is running, even after its
// connection has gone (a refused guess still waits out its pause). Past this many, accepting pauses
// until one ends: a record is small, but an address is cheap to an attacker.
inline constexpr size_t kMaxPacedSources = 1024;
// Per-source pacing: a failed accept (descriptors exhausted, say) is tried again after this long
// instead of at once, which would spin while the cause lasts.
inline constexpr int kAcceptRetryMs = 100;
