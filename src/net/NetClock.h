#pragma once
// Where the I/O threads take their time from. Each loop pass reads it once and gives that time to
// everything the pass decides (timeouts, frame deadlines, rate limits, the end of a frame being
// finished), so a test that sets the time decides exactly what has expired.

#include <atomic>
#include <chrono>
#include <cstdint>

class CNetClock {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~CNetClock() = default;
    virtual Clock::time_point Now() const = 0;

    // The system's monotonic clock.
    static const CNetClock& Steady();
};

// A clock that stands still until it is moved on; any thread may read it while one moves it.
class CManualClock : public CNetClock {
public:
    Clock::time_point Now() const override { return Clock::time_point(Clock::duration(m_nNow.load())); }
    void Advance(Clock::duration by) { m_nNow.fetch_add(by.count()); }

private:
    // Not at the epoch: a time of 0 must not look like "never" to what stores times.
    std::atomic<Clock::rep> m_nNow{std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1)).count()};
};
