#pragma once
// The output queued for all peers together. Each peer's queue has a limit of its own, but a peer
// that does not read fills its queue to that limit, and many such peers would together hold far
// more than the machine has. The core's thread adds what it queues, the I/O threads take away
// what they write or drop; past the bound the peer with the largest queue is ended. One peer is
// ended at a time: its queue counts until its thread has dropped it, and ending another for the
// same excess would end two where one was enough.

#include <atomic>
#include <cstddef>

class CQueueBudget {
public:
    explicit CQueueBudget(size_t nMaxBytes, size_t nMaxPeerBytes = 0)
        : m_nMaxBytes(nMaxBytes),
          m_nMaxPeerBytes(nMaxPeerBytes)
    {
    }
    CQueueBudget(const CQueueBudget&) = delete;
    CQueueBudget& operator=(const CQueueBudget&) = delete;

    void Add(size_t nBytes) { m_nTotal.fetch_add(nBytes, std::memory_order_relaxed); }
    void Take(size_t nBytes) { m_nTotal.fetch_sub(nBytes, std::memory_order_relaxed); }
    // 0 as the bound: none.
    bool IsOver() const { return m_nMaxBytes > 0 && TotalBytes() > m_nMaxBytes; }
    size_t TotalBytes() const { return m_nTotal.load(std::memory_order_relaxed); }
    size_t MaxBytes() const { return m_nMaxBytes; }
    // Room for nBytes more in all queues together.
    bool HasRoom(size_t nBytes) const { return m_nMaxBytes == 0 || TotalBytes() + nBytes <= m_nMaxBytes; }

    // Each peer's own limit, for the threads that queue frames without the core (a reload changes
    // it on the core's thread).
    size_t MaxPeerBytes() const { return m_nMaxPeerBytes.load(std::memory_order_relaxed); }
    void SetMaxPeerBytes(size_t nBytes) { m_nMaxPeerBytes.store(nBytes, std::memory_order_relaxed); }

    // Taken when a peer is ended for the bound, given back by its thread once its queue is gone.
    bool TryStartEnding() { return !m_bEnding.exchange(true); }
    void EndingDone() { m_bEnding.store(false); }

private:
    size_t m_nMaxBytes;
    std::atomic<size_t> m_nMaxPeerBytes;
    std::atomic<size_t> m_nTotal{0};
    std::atomic<bool> m_bEnding{false};
};
