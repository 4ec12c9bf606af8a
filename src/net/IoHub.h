#pragma once
// The core's side of the I/O threads. It gives each accepted connection to the least loaded
// thread and returns the link the core owns; it collects what the core asks of its links and
// hands it to the threads once per core event; and it takes what the threads report, on the
// core's thread (through the Qt event loop), and reports it to the core as CRelayEvents.
//
// No event of a link reaches the core after the core ended or destroyed that link, so the core
// can end or drop any link inside any event.

#include "net/FrameBudget.h"
#include "net/IoQueue.h"
#include "net/IoThread.h"
#include "net/MemoryReturn.h"
#include "net/NetClock.h"
#include "net/NetLimits.h"
#include "net/QueueBudget.h"
#include "net/ReadRate.h"
#include "relay/PeerLink.h"
#include "relay/RelayEvents.h"

#include <QSocketNotifier>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class CIoLink;
struct sockaddr_storage;

class CIoHub {
public:
    // nThreads 0: DefaultThreadCount(). The threads take their time from clock.
    CIoHub(CRelayEvents& events, const NetLimits& limits, int nThreads = 0,
           const CNetClock& clock = CNetClock::Steady());
    // Stops the threads, which close every connection still open (a frame partly written first
    // gets its bound to go out whole). Links still alive must not be used afterwards.
    ~CIoHub();

    CIoHub(const CIoHub&) = delete;
    CIoHub& operator=(const CIoHub&) = delete;

    // One fewer than the CPUs this process may run on, between 1 and 16: the core's thread keeps a
    // CPU of its own.
    static int DefaultThreadCount();
    int ThreadCount() const { return static_cast<int>(m_threads.size()); }
    const NetLimits& Limits() const { return m_limits; }
    // A reload's limits: the output queue's cap for every frame sent from now on, keepalive and the
    // user timeout for connections adopted from now on, and on every I/O thread, from its next pass
    // on, the I/O timeout, the frame deadline and its minimum rate. The rest of limits is ignored
    // (the threads, the backlog, the rates and the incomplete frames' budget are made once).
    void SetLiveLimits(const NetLimits& limits);
    // The time the threads go by, for whatever else of the net layer decides by time.
    const CNetClock& Clock() const { return m_clock; }
    const CFrameBudget& FrameBudget() const { return m_budget; }
    const CQueueBudget& QueueBudget() const { return m_queueBudget; }
    const CMemoryReturn& MemoryReturn() const { return m_memory; }
    const ReadRates& Rates() const { return m_rates; }
    // Over every thread: frames that never went out whole because their connection closed first,
    // and their bytes not written.
    uint64_t DroppedFrames() const;
    uint64_t DroppedBytes() const;
    // Over every thread, by kind: frames passed on so, and queued so.
    PassedOnTraffic PassedOn() const;

    // Takes ownership of nFd, a connected socket already in non-blocking mode. pOpenTicket is held
    // until the link is ended or destroyed (what counts the connection against its address).
    // pSource: the peer's address as a load balancer's PROXY header named it, instead of the
    // socket's own peer.
    std::unique_ptr<CPeerLink> Adopt(int nFd, ConnectionKey nKey, std::shared_ptr<void> pOpenTicket = nullptr,
                                     const sockaddr_storage* pSource = nullptr);

    // While a batch is open, what links are asked to do is collected and handed to the threads
    // when the outermost batch closes; outside one, each request goes at once.
    class CBatch {
    public:
        explicit CBatch(CIoHub& hub) : m_hub(hub) { ++m_hub.m_nBatchDepth; }
        ~CBatch()
        {
            if (--m_hub.m_nBatchDepth == 0)
                m_hub.Flush();
        }
        CBatch(const CBatch&) = delete;
        CBatch& operator=(const CBatch&) = delete;

    private:
        CIoHub& m_hub;
    };

    // Instead of handing each batch of requests to the threads at once, hands the gate an action
    // that does it, to run when the gate decides (in order, on this thread).
    using FlushGate = std::function<void(std::function<void()>)>;
    void SetFlushGate(FlushGate gate) { m_flushGate = std::move(gate); }

    // Handles what the threads have reported so far (at most one wake-up's budget), without
    // waiting.
    void HandleReports();
    // Waits until every thread has gone through two whole loop passes begun after the call (so
    // whatever its sockets held at the call has been read, and whatever it was asked has been
    // done), then handles the reports. For tests: it blocks the calling thread.
    void Settle();

private:
    friend class CIoLink;

    void Stage(size_t nThread, IoCommand command);
    void Flush();
    void OnWake();
    void Dispatch(IoEvent& event);
    static void CountHandled(std::vector<std::shared_ptr<IoLinkShared>>& handled);
    void EndLargestQueue();

    CRelayEvents& m_events;
    NetLimits m_limits;
    const CNetClock& m_clock;
    CWakeFd m_wake; // the threads signal it when their queue to the core was empty
    IoBrake m_brake;
    CFrameBudget m_budget;
    CQueueBudget m_queueBudget;
    CMemoryReturn m_memory;
    ReadRates m_rates;
    std::vector<CIoThread*> m_threadList;                     // the threads as they see each other
    std::vector<std::unique_ptr<CHandOff<IoEvent>>> m_toCore; // one per thread
    std::vector<std::unique_ptr<CIoThread>> m_threads;
    std::vector<std::vector<IoCommand>> m_staged; // one per thread
    bool m_bStaged = false;
    FlushGate m_flushGate;
    int m_nBatchDepth = 0;
    std::unordered_map<ConnectionKey, CIoLink*> m_links;
    std::deque<IoEvent> m_backlog;                        // reports taken from the threads, not yet handled
    std::vector<std::shared_ptr<IoLinkShared>> m_handled; // a frame each, counted at the next flush
    std::vector<IoEvent> m_taken;
    std::unique_ptr<QSocketNotifier> m_pNotifier;
};

// A connection as the core owns it. Everything it is asked goes to the connection's thread; what
// the thread reports comes back through the hub.
class CIoLink : public CPeerLink {
public:
    CIoLink(CIoHub& hub, size_t nThread, ConnectionKey nKey, int nFd, std::shared_ptr<IoLinkShared> pShared);
    ~CIoLink() override;

    CIoLink(const CIoLink&) = delete;
    CIoLink& operator=(const CIoLink&) = delete;

    void SendFrame(const SharedFrame& frame) override;
    void End() override;
    std::string GetLocalAddress() const override;
    std::string GetRemoteAddress() const override;
    // Kept after the connection closes, so its departure can still be logged with it.
    std::string GetRemoteEndpoint() const override;
    std::string GetSource() const override { return m_strSource; }
    void Admit(uint32_t nMaxFrameBytes) override;
    void HoldReading(bool bHold) override;
    void SetDirectRoute(const DirectRoute& route) override;
    LinkFigures Figures() const override;

    ConnectionKey Key() const { return m_nKey; }
    // False once ended, failed or reported closed.
    bool IsOpen() const { return m_bOpen; }
    // Bytes handed to the link and not yet written; 0 once the connection is closed.
    size_t QueuedBytes() const override;
    size_t ThreadIndex() const { return m_nThread; }
    // Bytes of the frame in progress received so far; 0 between frames.
    size_t IncompleteFrameBytes() const { return m_pShared->m_nIncompleteBytes.load(std::memory_order_relaxed); }
    // What that frame holds in memory (as the budget of incomplete frames counts it).
    size_t IncompleteFrameHeldBytes() const
    {
        return m_pShared->m_nIncompleteHeldBytes.load(std::memory_order_relaxed);
    }
    // Time the connection was not read for the rate limits, up to the end of its last such wait.
    uint64_t HeldBackNs() const { return m_pShared->m_nHeldBackNs.load(std::memory_order_relaxed); }
    bool IsHeldBack() const { return m_pShared->m_bHeldBack.load(std::memory_order_relaxed); }

private:
    friend class CIoHub;

    CIoHub& m_hub;
    size_t m_nThread;
    ConnectionKey m_nKey;
    std::shared_ptr<IoLinkShared> m_pShared;
    std::string m_strLocalAddress;
    PeerEndpoint m_remote;
    std::string m_strSource;
    std::shared_ptr<void> m_pOpenTicket;
    bool m_bOpen = true;
    bool m_bEnded = false;    // by the core: nothing more is reported
    bool m_bReported = false; // its close has been reported
};
