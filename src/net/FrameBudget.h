#pragma once
// The bytes of incomplete frames of all connections together, on every I/O thread. Each thread
// adds and takes away what its connections' frames in progress hold, and publishes the largest
// of them; past the budget the connection with the largest incomplete frame is ended, whichever
// thread owns it, so that one peer cannot grow at the others' cost and many peers together cannot
// exhaust memory. One connection is ended at a time.

#include "relay/PeerLink.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

class CFrameBudget {
public:
    explicit CFrameBudget(size_t nMaxBytes) : m_nMaxBytes(nMaxBytes) {}
    CFrameBudget(const CFrameBudget&) = delete;
    CFrameBudget& operator=(const CFrameBudget&) = delete;

    // A connection's frame in progress went from nOld to nNew bytes.
    void Change(size_t nOld, size_t nNew)
    {
        if (nNew >= nOld)
            m_nTotal.fetch_add(nNew - nOld, std::memory_order_relaxed);
        else
            m_nTotal.fetch_sub(nOld - nNew, std::memory_order_relaxed);
    }
    bool IsOver() const { return TotalBytes() > m_nMaxBytes; }
    size_t TotalBytes() const { return m_nTotal.load(std::memory_order_relaxed); }
    size_t MaxBytes() const { return m_nMaxBytes; }

    // What each thread holds at most in one connection, as it last told.
    struct Largest {
        std::atomic<size_t> m_nBytes{0};
        std::atomic<ConnectionKey> m_nKey{0};
    };
    // One slot per thread, made before the threads start.
    void SetThreadCount(size_t nThreads) { m_largest = std::vector<Largest>(nThreads); }
    Largest& LargestOf(size_t nThread) { return m_largest[nThread]; }
    size_t ThreadCount() const { return m_largest.size(); }

    // Taken by the thread that decides to end a connection, given back once it is ended (or
    // found gone), so that one excess ends one connection, not one per thread that saw it.
    bool TryStartEnding() { return !m_bEnding.exchange(true); }
    void EndingDone() { m_bEnding.store(false); }

private:
    size_t m_nMaxBytes;
    std::atomic<size_t> m_nTotal{0};
    std::atomic<bool> m_bEnding{false};
    std::vector<Largest> m_largest;
};
