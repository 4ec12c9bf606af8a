#pragma once
// One I/O thread: it owns the connections given to it, each a non-blocking socket under its own
// epoll instance. It reads, cuts the stream into frames, deciphers and decodes each frame for the
// core, and writes the frames the core queues. Only ready descriptors cost work: epoll reports
// them, level-triggered, and per-pass budgets for reads and writes keep one busy connection from
// holding the thread while others wait.
//
// Nothing here calls the core: what happens is handed to the core's thread as IoEvents, and what
// the core wants arrives as IoCommands, both in batches (IoQueue.h).
//
// Each loop pass reads the clock once, after the wait, and every decision of the pass (timeouts,
// deadlines, rate limits) is made at that time.

#include "net/FrameBudget.h"
#include "net/IoQueue.h"
#include "net/IoTimeouts.h"
#include "net/MemoryReturn.h"
#include "net/NetClock.h"
#include "net/NetLimits.h"
#include "net/QueueBudget.h"
#include "net/ReadRate.h"
#include "support/Counter.h"
#include "wire/Cipher.h"
#include "wire/FrameReader.h"

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CIoThread {
public:
    // What every I/O thread of a hub shares.
    struct Shared {
        const std::vector<CIoThread*>& m_threads;
        const CWakeFd& m_coreWake; // signalled when a thread's queue to the core was empty
        IoBrake& m_brake;
        CFrameBudget& m_frameBudget;
        CQueueBudget& m_queueBudget;
        CMemoryReturn& m_memory;
        ReadRates& m_rates;
        const CNetClock& m_clock;
    };
    // Events are handed to toCore. The thread is number nIndex of shared.m_threads.
    CIoThread(size_t nIndex, const Shared& shared, const NetLimits& limits, CHandOff<IoEvent>& toCore);
    // Waits for the thread (see Stop); every connection still open is closed.
    ~CIoThread();

    // Asks the thread to stop: the connections still open end, a frame partly written first
    // getting its time to go out whole. Every thread of a hub is stopped before any is destroyed,
    // since one thread may still post to or wake another until it is over.
    void Stop();
    void Join();

    CIoThread(const CIoThread&) = delete;
    CIoThread& operator=(const CIoThread&) = delete;

    // From the core's thread: appends the batch (leaving it empty) and wakes the thread if needed.
    void Post(std::vector<IoCommand>& commands);
    // Connections adopted and not yet released: the load that decides where the next one goes.
    int Load() const { return m_nLoad.load(std::memory_order_relaxed); }
    void AddLoad(int nDelta) { m_nLoad.fetch_add(nDelta, std::memory_order_relaxed); }
    // Frames queued for a peer that never went out whole because its connection closed first (the
    // peer left, failed or was ended), and their bytes not written; any thread may read them.
    uint64_t DroppedFrames() const { return m_nDroppedFrames.load(std::memory_order_relaxed); }
    uint64_t DroppedBytes() const { return m_nDroppedBytes.load(std::memory_order_relaxed); }
    // Adds what this thread passed on and queued so, by kind.
    void AddPassedOn(PassedOnTraffic& traffic) const;

private:
    using Clock = CNetClock::Clock;
    struct Connection;

    void Run();
    void RunCommands();
    // Takes a command that changes one of the limits; false for any other command.
    bool SetLimit(const IoCommand& command);
    void WriteNewFrames();
    void Adopt(IoCommand& command);
    void OnReady(Connection& conn, uint32_t nEvents);
    void ReadSome(Connection& conn, bool bClosing = false);
    void DiscardInput(Connection& conn);
    void HoldBack(Connection& conn, int64_t nWakeNs);
    void EndHoldBack(Connection& conn);
    void ReleaseHeldBack();
    void CountDropped(uint64_t nFrames, uint64_t nBytes);
    bool FeedBytes(Connection& conn, const uint8_t* pData, size_t nBytes);
    void Deliver(Connection& conn, SharedFrame frame);
    bool Forward(Connection& conn, const SharedFrame& frame, const CPacket& packet);
    bool TakeForward(Connection& conn, const IoCommand& command);
    void Resume(Connection& conn);
    int WriteSome(Connection& conn);
    void UpdateInterest(Connection& conn);
    void NoteBehind(size_t nStarvedBytes);
    bool CountFrameBytes(Connection& conn, size_t nBytes);
    bool CountHeldBytes(Connection& conn);
    void EndLargestOverBudget();
    void EndForBudget(Connection& conn);
    void PublishLargest();
    void ReleaseDeferred();
    void HoldForCore(Connection& conn, bool bHold);
    ConnectionProgress ProgressOf(const Connection& conn) const;
    void NoteOwing(Connection& conn);
    void CheckTimeouts();
    void EndByRelay(Connection& conn);
    void FinishDone(Connection& conn);
    void CheckFinishing();
    Clock::time_point FinishDue(const Connection& conn) const;
    void CheckHeldLogins(Clock::time_point now);
    int WaitMs() const;
    void DropQueue(Connection& conn, bool bKeepFront);
    void Close(Connection& conn);
    void Fail(Connection& conn, std::optional<CloseReason> reason, std::string strWarning = {});
    void FlushEvents();

    size_t m_nIndex;
    const std::vector<CIoThread*>& m_threads;
    NetLimits m_limits;
    CIoTimeouts m_timeouts;
    const CNetClock& m_clock;
    CFrameBudget& m_budget;
    CQueueBudget& m_queueBudget;
    CMemoryReturn& m_memory;
    Counter m_nDroppedFrames{0}; // written by this thread alone
    Counter m_nDroppedBytes{0};
    struct PassedOnCounters {
        Counter m_framesIn[kPassedOnKindSlots] = {};
        Counter m_bytesIn[kPassedOnKindSlots] = {};
        Counter m_framesOut[kPassedOnKindSlots] = {};
        Counter m_bytesOut[kPassedOnKindSlots] = {};
    };
    PassedOnCounters m_passedOn;
    ReadRates& m_rates;
    CHandOff<IoEvent>& m_toCore;
    const CWakeFd& m_coreWake;
    IoBrake& m_brake;
    bool m_bBehind = false;
    Clock::time_point m_now; // the loop pass's time
    CHandOff<IoCommand> m_fromCore;
    CWakeFd m_wake;
    int m_nEpoll = -1;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nLoad{0};

    // Touched by the thread only.
    std::unique_ptr<CCipher> m_pCipher; // a cipher is not thread-safe: each thread has its own
    std::unordered_map<ConnectionKey, std::unique_ptr<Connection>> m_connections;
    std::vector<std::unique_ptr<Connection>> m_released; // freed at the end of the loop pass
    std::unordered_set<Connection*> m_owing;             // output waiting or a frame half in
    std::unordered_set<Connection*> m_heldLogins;        // a login with the core, not yet answered
    std::unordered_set<Connection*> m_incomplete;        // with a frame in progress
    // Ended by the relay with a frame partly written, the rest of which goes out first; those the
    // core has let go are owned here until then.
    std::vector<Connection*> m_finishing;
    std::vector<std::unique_ptr<Connection>> m_finishingReleased;
    Clock::time_point m_nextCheck = Clock::time_point::max();
    std::vector<Connection*> m_toWrite;  // given frames during this pass
    std::vector<Connection*> m_deferred; // input left unread while the brake is on
    // Connections not read for the rate limits, by when they may be read again.
    std::set<std::pair<Clock::time_point, Connection*>> m_heldBack;
    size_t m_nStarvedBytes = 0;    // queued where the pass's budget, not the socket, stopped
    std::vector<IoEvent> m_events; // for the core, handed over at the end of the pass
    std::vector<IoCommand> m_commands;
    std::vector<std::vector<IoCommand>> m_forwards; // frames passed on, one batch per thread
    bool m_bForwards = false;
    std::vector<std::shared_ptr<std::promise<void>>> m_barriers; // kept at the end of the pass
    std::vector<uint8_t> m_readBuffer;                           // shared by every connection of the thread

    std::thread m_thread; // last: starts once everything above is ready
};
