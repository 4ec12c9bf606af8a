#pragma once
// What travels between the core's thread and the connections' threads. Each direction of each
// thread has one queue: the producer appends a whole batch under the mutex and wakes the consumer
// through an eventfd only when the queue goes from empty to non-empty; the consumer swaps the
// whole queue out at once. A wake-up then costs one write and one read however many items it
// carries, and the lock is held only for the append or the swap.
//
// A mutex and a swap, not a lock-free queue: items arrive in batches (one per loop pass or core
// event), so each side takes the lock once per batch, not once per item, and holds it for a
// vector append or a swap.

#include "relay/CloseReason.h"
#include "relay/PeerLink.h"
#include "support/Counter.h"
#include "wire/Packet.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// What a link on the core's thread and its connection on an I/O thread both see.
struct IoLinkShared {
    // Bytes of frames handed to the link and not yet written to the socket: the core's thread adds
    // as it queues, the connection's thread subtracts as it writes.
    std::atomic<size_t> m_nQueuedBytes{0};
    // Bytes of the frame in progress received so far, prefix included; 0 between frames. Written
    // by the connection's thread.
    std::atomic<size_t> m_nIncompleteBytes{0};
    // What the frame in progress holds in memory, which the budget of incomplete frames counts:
    // its buffers may have room for more than has arrived. Written by the connection's thread.
    std::atomic<size_t> m_nIncompleteHeldBytes{0};
    // Time the connection was not read for the rate limits, up to its last wait's end. Written by
    // the connection's thread.
    std::atomic<uint64_t> m_nHeldBackNs{0};
    std::atomic<bool> m_bHeldBack{false}; // not read for the rate limits at this moment

    // Frames of the connection the core has handled, counted once the commands they caused have
    // been handed to the threads: while the connection's thread has handed over more than that,
    // a frame of the connection may still be on its way through the core, and the next one goes
    // the same way, so that nothing overtakes it. Written by the core's thread.
    std::atomic<uint64_t> m_nHandledByCore{0};
    // Set on the core's thread when it has ended or dropped the link: frames the connection's
    // thread passed on without the core and that have not been queued yet are dropped.
    std::atomic<bool> m_bCut{false};
    // Frames passed on without the core: from the peer (written by its connection's thread) and
    // queued for it (written by its connection's thread too, as it takes them).
    Counter m_nPassedInFrames{0}, m_nPassedInBytes{0}, m_nPassedOutFrames{0}, m_nPassedOutBytes{0};
};

// The same over a thread's connections, by message kind (slot 0 unused): frames read and passed
// on, and frames queued so for the thread's connections. Written by the thread alone.
inline constexpr size_t kPassedOnKindSlots = 11;
struct PassedOnTraffic {
    uint64_t m_framesIn[kPassedOnKindSlots] = {};
    uint64_t m_bytesIn[kPassedOnKindSlots] = {};
    uint64_t m_framesOut[kPassedOnKindSlots] = {};
    uint64_t m_bytesOut[kPassedOnKindSlots] = {};
};

// Where a connection's frames of the bulk kinds go without the core (relay/PeerLink.h, DirectRoute),
// as the connection's thread applies it. Made on the core's thread, never changed afterwards.
struct IoRoute {
    struct Target {
        size_t m_nThread = 0;
        ConnectionKey m_nKey = 0;
        std::shared_ptr<IoLinkShared> m_pShared;
    };
    std::string m_strServer; // PK_SERVER_TEXT, _DATA and _BUFFERS naming it go to m_viewers
    std::vector<Target> m_viewers;
    std::string m_strEventsServer; // PK_EVENTS naming it go to m_events
    std::optional<Target> m_events;
};

// The brake on reading, shared by the core's side and every I/O thread. Reading runs ahead of
// writing when it has a thread to itself: a server's stream is read by one thread and written to
// its viewers by others, and if those cannot keep up (their CPU, not their peers, is the limit)
// or the core's thread falls behind, whatever is read piles up in memory. So while one thread is
// behind with writes its sockets would take, every thread stops reading the connections that send
// in bulk (a small message still goes through at once); while the core has too much waiting, every
// thread stops reading at all. A peer that does not read fills its own socket first, so it never
// counts: it is ended by the queue limit or the I/O timeout, as before.
struct IoBrake {
    std::atomic<int> m_nThreadsBehind{0};
    std::atomic<size_t> m_nCoreBacklogBytes{0}; // reported to the core and not yet handled

    static constexpr size_t kMaxCoreBacklogBytes = 32u << 20;
    static constexpr size_t kEventOverheadBytes = 512; // what a report costs besides its frame

    bool ThreadsBehind() const { return m_nThreadsBehind.load(std::memory_order_relaxed) > 0; }
    bool CoreBehind() const { return m_nCoreBacklogBytes.load(std::memory_order_relaxed) > kMaxCoreBacklogBytes; }
    bool IsOn() const { return ThreadsBehind() || CoreBehind(); }
};

// From the core's thread to a connection's thread.
struct IoCommand {
    enum class Kind : uint8_t {
        Adopt,         // a new connection: m_nFd, m_pShared, m_nValue the login frame limit
        Send,          // queue m_frame
        Admit,         // the core has admitted the peer: m_nValue its frame limit
        End,           // close (a frame partly written first goes out whole); nothing is reported
        Fail,          // close and report m_reason
        FailForQueues, // the same, for the queues of all peers over their bound: then the ending
                       // is given back
        Release,       // the link is gone: close if still open and forget the connection
        Barrier,       // m_pBarrier is set once the loop pass that took this command is over
        EndForBudget,  // end the connection if it still has a frame in progress (incomplete
                       // frames over their budget; from another I/O thread)
        // A reload's limit for the thread's connections from its next check on (m_nValue).
        SetIoTimeout,
        SetFrameDeadline,
        SetMinFrameRate,
        HoldReading, // m_nValue 1: stop reading the connection for the core; 0: read it again
        SetRoute,    // from the connection's next frame on, m_pRoute (null: none)
        Forward,     // from another connection's thread: queue m_frame (of kind m_nValue)
                     // unless its sender, m_pShared, has been cut
    };
    Kind m_kind = Kind::Send;
    ConnectionKey m_nKey = 0;
    SharedFrame m_frame;
    uint32_t m_nValue = 0;
    int m_nFd = -1;
    CloseReason m_reason;
    std::shared_ptr<IoLinkShared> m_pShared;
    std::shared_ptr<std::promise<void>> m_pBarrier;
    std::shared_ptr<const IoRoute> m_pRoute;
};

// From a connection's thread to the core's thread.
struct IoEvent {
    enum class Kind : uint8_t { Frame, Closed };
    Kind m_kind = Kind::Frame;
    ConnectionKey m_nKey = 0;
    SharedFrame m_frame;                 // Frame: the frame as it came
    CPacket m_packet;                    // Frame: the record decoded from it
    std::optional<CloseReason> m_reason; // Closed: why, when it failed
    std::string m_strWarning;            // for the operator whatever the log level, given on the core's thread
};

// A non-blocking eventfd; Signal and Drain never block and never fail in a way that matters (a
// counter at its maximum already means "wake up").
class CWakeFd {
public:
    CWakeFd() : m_nFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~CWakeFd()
    {
        if (m_nFd >= 0)
            ::close(m_nFd);
    }
    CWakeFd(const CWakeFd&) = delete;
    CWakeFd& operator=(const CWakeFd&) = delete;

    int Fd() const { return m_nFd; }
    void Signal() const
    {
        const uint64_t nOne = 1;
        ssize_t nWritten;
        do {
            nWritten = ::write(m_nFd, &nOne, sizeof nOne);
        } while (nWritten < 0 && errno == EINTR);
    }
    void Drain() const
    {
        uint64_t nCount;
        ssize_t nRead;
        do {
            nRead = ::read(m_nFd, &nCount, sizeof nCount);
        } while (nRead < 0 && errno == EINTR);
    }

private:
    int m_nFd;
};

template <typename TItem> class CHandOff {
public:
    // Appends the batch (leaving it empty); true when the queue was empty, so the consumer must be
    // woken.
    bool Append(std::vector<TItem>& batch)
    {
        if (batch.empty())
            return false;
        std::lock_guard lock(m_mutex);
        const bool bWasEmpty = m_items.empty();
        if (bWasEmpty) {
            m_items.swap(batch);
        } else {
            m_items.reserve(m_items.size() + batch.size());
            for (TItem& item : batch)
                m_items.push_back(std::move(item));
            batch.clear();
        }
        return bWasEmpty;
    }
    // Swaps everything queued into out, which must be empty.
    void TakeAll(std::vector<TItem>& out)
    {
        std::lock_guard lock(m_mutex);
        m_items.swap(out);
    }

private:
    std::mutex m_mutex;
    std::vector<TItem> m_items;
};
