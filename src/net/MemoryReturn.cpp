/*
 * Turns the count of released bytes into at most one malloc_trim per interval: NextTrim tells a
 * thread when to wake, and TrimIfDue checks the same conditions again before it trims.
 */
#include "net/MemoryReturn.h"

#include <malloc.h>

CMemoryReturn::Clock::time_point CMemoryReturn::NextTrim() const
{
    if (m_nReleased.load(std::memory_order_relaxed) < kTrimAfterBytes)
        return Clock::time_point::max();
    if (!m_bTrimmed.load(std::memory_order_relaxed))
        return Clock::time_point{}; // now: nothing holds it back
    return Clock::time_point(Clock::duration(m_nLastTrim.load(std::memory_order_relaxed))) + kTrimInterval;
}

bool CMemoryReturn::TrimIfDue(Clock::time_point now)
{
    if (m_nReleased.load(std::memory_order_relaxed) < kTrimAfterBytes)
        return false;
    const Clock::rep nNow = now.time_since_epoch().count();
    Clock::rep nLast = m_nLastTrim.load(std::memory_order_relaxed);
    // The exchange below succeeds only against the nLast tested here, so a thread that compared
    // with an older trim gives up instead of trimming twice.
    if (m_bTrimmed.load(std::memory_order_relaxed) && nNow - nLast < kTrimInterval.count())
        return false;
    // One thread wins the interval; the others go on with their passes.
    if (!m_nLastTrim.compare_exchange_strong(nLast, nNow, std::memory_order_relaxed))
        return false;
    m_bTrimmed.store(true, std::memory_order_relaxed);
    m_nReleased.store(0, std::memory_order_relaxed);
    ::malloc_trim(0);
    m_nTrims.fetch_add(1, std::memory_order_relaxed);
    return true;
}
