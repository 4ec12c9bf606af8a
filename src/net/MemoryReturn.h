#pragma once
// Giving memory back to the system once large queues are gone. The allocator keeps what was
// freed for the process's next allocations, so a relay whose queues once held a gigabyte goes on
// holding it; after a large release the free memory at the top of each heap and the free pages
// inside them go back. Trimming walks every heap, so it runs at most once an interval, on
// whichever I/O thread gets there first.

#include "net/NetClock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class CMemoryReturn {
public:
    using Clock = CNetClock::Clock;

    // Freed bytes that make a trim worth its cost, and the least time between two trims.
    static constexpr size_t kTrimAfterBytes = 64u << 20;
    static constexpr Clock::duration kTrimInterval = std::chrono::seconds(1);

    void NoteReleased(size_t nBytes) { m_nReleased.fetch_add(nBytes, std::memory_order_relaxed); }
    // True when it trimmed.
    bool TrimIfDue(Clock::time_point now);
    // When a trim held back by the interval is due; max when none waits. The threads wake for it,
    // since a large release is usually followed by quiet.
    Clock::time_point NextTrim() const;
    uint64_t Trims() const { return m_nTrims.load(std::memory_order_relaxed); }

private:
    std::atomic<size_t> m_nReleased{0};
    std::atomic<Clock::rep> m_nLastTrim{0};
    std::atomic<bool> m_bTrimmed{false}; // once: the first trim waits for no interval
    std::atomic<uint64_t> m_nTrims{0};
};
