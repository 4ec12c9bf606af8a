#pragma once
// A count that one thread writes and any thread reads: a relaxed atomic, bumped with a plain load
// and store instead of a locked add, since no other thread writes it. Readers on other threads
// still see whole values, never a torn one. A count with several writers needs fetch_add instead.

#include <atomic>
#include <cstdint>

using Counter = std::atomic<uint64_t>;

inline void Bump(Counter& counter, uint64_t nBy = 1)
{
    counter.store(counter.load(std::memory_order_relaxed) + nBy, std::memory_order_relaxed);
}

inline uint64_t Read(const Counter& counter)
{
    return counter.load(std::memory_order_relaxed);
}
