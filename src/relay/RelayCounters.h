#pragma once
// What the core counts for the operator's metrics: relaxed atomics, so reading them from another
// thread (an admin endpoint, a future I/O thread) needs no lock and costs the counting side one
// uncontended add.

#include <atomic>
#include <cstdint>

enum class RefusalReason {
    WrongPassword,
    ViewerNameTaken,  // a viewer already has the name
    NameTaken,        // a server's name is held by any peer
    RelayFull,        // the peer limit
    TooManyWaiting,   // per-source pacing: too many connections from the address wait for login
    ClaimUnavailable, // a cluster's node: the name's claim got no answer, or the node may not admit
    Count
};

struct RelayCounters {
    using Counter = std::atomic<uint64_t>;
    static void Bump(Counter& counter, uint64_t nBy = 1) { counter.fetch_add(nBy, std::memory_order_relaxed); }
    static uint64_t Read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

    Counter m_nAccepted{0}; // connections the core took (greeted or held)
    Counter m_nAdmitted{0}; // logins that entered the table
    Counter m_refused[static_cast<int>(RefusalReason::Count)] = {};
    Counter m_nAdmissionTimeouts{0}; // no login before the deadline
    Counter m_nDepartures{0};        // admitted peers that left, whoever ended the connection
    Counter m_nAcceptPauses{0};      // times the core paused accepting

    // A cluster's node only.
    Counter m_nLinkLosses{0};      // node links that went down, or were dropped over their bound
    Counter m_nNodeMessagesBad{0}; // node messages whose header could not be read
};
