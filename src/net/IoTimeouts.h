#pragma once
// The deadlines of one connection: the I/O timeout, which runs only while the peer owes progress
// (output waits for it or a frame of it is half in), and the frame deadline, which a frame in
// progress must meet or beat by arriving at the minimum rate. Nothing here reads a clock: the
// caller gives the time, so what has expired is decided by that alone.

#include "net/NetClock.h"
#include "net/NetLimits.h"
#include "relay/CloseReason.h"

#include <cstddef>
#include <optional>

// What the deadlines look at of one connection at the moment they are checked.
struct ConnectionProgress {
    using Clock = CNetClock::Clock;
    Clock::time_point m_lastRead;
    Clock::time_point m_lastWrite;
    bool m_bOutputWaiting = false;
    bool m_bInFrame = false;  // part of a frame has arrived (its prefix may be all)
    size_t m_nFrameBytes = 0; // bytes of the frame in progress so far, counted from its first one
    Clock::time_point m_frameStart;
    Clock::duration m_heldInFrame{}; // held back for the rate limits since the frame began
    // Not read for the rate limits until then: its frame waits for the relay, not for the peer.
    std::optional<Clock::time_point> m_heldUntil;
};

class CIoTimeouts {
public:
    using Clock = CNetClock::Clock;

    explicit CIoTimeouts(const NetLimits& limits)
        : m_nIoTimeoutMs(limits.m_nIoTimeoutMs),
          m_nFrameDeadlineMs(limits.m_nFrameDeadlineMs),
          m_nMinFrameBytesPerS(limits.m_nMinFrameBytesPerS)
    {
    }

    // Whether any deadline runs for the connection.
    bool Runs(const ConnectionProgress& progress) const;
    // The soonest a deadline that starts now can expire.
    Clock::duration FirstWait(const ConnectionProgress& progress) const;
    // Why the connection has run out of time at now; otherwise nothing, and next is moved back to
    // when it must be looked at again if that is sooner.
    std::optional<CloseReason> Check(const ConnectionProgress& progress, Clock::time_point now,
                                     Clock::time_point& next) const;

private:
    int m_nIoTimeoutMs;
    int m_nFrameDeadlineMs;
    uint32_t m_nMinFrameBytesPerS;
};
