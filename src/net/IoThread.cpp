#include "net/IoThread.h"

#include "net/QuietThread.h"
#include "wire/Codec.h"
#include "wire/Transfer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

// What one connection may read in one loop pass before the thread serves the others. A server's
// frames are written to its viewers by their threads in slices of the write budget per pass, so
// reading no more than that per pass keeps what is read in step with what can be written, instead
// of piling up behind the viewers until the brake stops the reading.
constexpr size_t kReadBudgetBytes = 64u * 1024;
// What one connection may write in one pass: a frame queued behind megabytes for another
// connection of the thread waits for at most one such slice per busy connection. One 64 KiB frame
// of screen data: beside a flat-out 16-viewer fan-out on two threads, 256 KiB slices gave a probe
// round trip of p50 4.1 ms, 64 KiB slices 1.5 ms, for no loss of throughput that showed.
constexpr size_t kWriteBudgetBytes = 64u * 1024;
// The thread's one read buffer: prefixes, small frames and the start of large ones land here and
// are copied into their frame; the rest of a large body is received straight into place. Shared
// by every connection, so an idle connection holds no buffer of its own.
constexpr size_t kReadBufferBytes = 64u * 1024;
// Queued frames handed to the kernel in one sendmsg.
constexpr size_t kMaxWriteFrames = 64;
constexpr int kMaxEventsPerWait = 256;
// Output this thread could write but has no time for: past it, the thread is behind and reading
// stops everywhere until it is back under half of it.
constexpr size_t kBehindBytes = 16u << 20;
// A connection that read this much in its last pass sends in bulk: the first to wait while a
// thread is behind (a frame of screen data, not an event).
constexpr size_t kBulkReadBytes = 32u * 1024;
// How often input left unread is looked at again while the brake is on.
constexpr int kBrakeRecheckMs = 1;

std::string ErrorText(int nError)
{
    return std::strerror(nError);
}

int64_t NanosecondsOf(std::chrono::steady_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

} // namespace

struct CIoThread::Connection {
    int m_nFd = -1;
    ConnectionKey m_nKey = 0;
    std::shared_ptr<IoLinkShared> m_pShared;
    CFrameReader m_reader;

    std::deque<SharedFrame> m_out;
    size_t m_nFrontOffset = 0; // bytes of the front frame already written
    uint32_t m_nInterest = 0;  // the events epoll watches for; 0 while not registered
    bool m_bRegistered = false;
    bool m_bToWrite = false; // in m_toWrite

    // A login is with the core: what follows it waits here, unread, until the core has decided,
    // so the frame limit it sets on admission applies to the very next frame.
    bool m_bHeld = false;
    bool m_bAdmitted = false;
    bool m_bDeferred = false; // input waits for the brake to come off
    // Not read for the rate limits until m_heldUntil (in m_heldBack); the time it has been held
    // back is not the peer's: it counts for neither the I/O timeout nor the frame deadline.
    CReadGate m_gate;
    bool m_bHeldBack = false;
    Clock::time_point m_heldSince;
    Clock::time_point m_heldUntil;
    Clock::duration m_heldInFrame{}; // held back since the frame in progress began
    size_t m_nLastReadBytes = 0;     // what its last read pass took
    std::vector<uint8_t> m_held;     // bytes already read behind the login
    Clock::time_point m_loginHeldAt; // when the held login was handed to the core

    Clock::time_point m_lastRead;
    Clock::time_point m_lastWrite;

    size_t m_nFrameBytes = 0; // bytes fed to the reader since the last complete frame
    Clock::time_point m_frameStart;

    explicit Connection(uint32_t nMaxFrameBytes) : m_reader(nMaxFrameBytes) {}
    bool IsOpen() const { return m_nFd >= 0; }
    bool Owes() const { return IsOpen() && (!m_out.empty() || m_reader.InFrame()); }
};

CIoThread::CIoThread(size_t nIndex, const std::vector<CIoThread*>& threads, const NetLimits& limits,
                     CHandOff<IoEvent>& toCore, const CWakeFd& coreWake, IoBrake& brake, CFrameBudget& budget,
                     ReadRates& rates)
    : m_nIndex(nIndex),
      m_threads(threads),
      m_limits(limits),
      m_budget(budget),
      m_rates(rates),
      m_toCore(toCore),
      m_coreWake(coreWake),
      m_brake(brake),
      m_readBuffer(kReadBufferBytes)
{
    m_nEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.ptr = nullptr; // the wake-up descriptor is the one without a connection
    ::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_wake.Fd(), &wake);
    m_thread = StartQuietThread([this] { Run(); });
}

CIoThread::~CIoThread()
{
    m_bStop.store(true);
    m_wake.Signal();
    m_thread.join();
    if (m_nEpoll >= 0)
        ::close(m_nEpoll);
}

void CIoThread::Post(std::vector<IoCommand>& commands)
{
    if (m_fromCore.Append(commands))
        m_wake.Signal();
}

void CIoThread::Run()
{
    // Keyed like the wire cipher, made on this thread: the key stream grows as frames need it.
    m_pCipher = std::make_unique<CCipher>(CurrentKeyInput());
    epoll_event ready[kMaxEventsPerWait];
    while (!m_bStop.load()) {
        const int nReady = ::epoll_wait(m_nEpoll, ready, kMaxEventsPerWait, WaitMs());
        if (nReady < 0 && errno != EINTR)
            break;
        if (!m_heldBack.empty())
            ReleaseHeldBack();
        // What the core asks goes first: a small frame queued for a connection of this thread
        // goes out before the pass turns to the bulk of the others, not after it.
        for (int i = 0; i < nReady; ++i) {
            if (ready[i].data.ptr == nullptr) {
                m_wake.Drain();
                RunCommands();
                WriteNewFrames();
            }
        }
        // And what a connection sent is handed to the core as soon as it is read.
        for (int i = 0; i < nReady; ++i) {
            if (ready[i].data.ptr != nullptr) {
                OnReady(*static_cast<Connection*>(ready[i].data.ptr), ready[i].events);
                FlushEvents();
            }
        }
        WriteNewFrames();
        if (Clock::now() >= m_nextCheck)
            CheckTimeouts();
        PublishLargest();
        NoteBehind(m_nStarvedBytes);
        m_nStarvedBytes = 0;
        if (!m_deferred.empty() && !m_brake.IsOn())
            ReleaseDeferred();
        FlushEvents();
        m_released.clear();
        for (auto& pBarrier : m_barriers)
            pBarrier->set_value();
        m_barriers.clear();
    }
    NoteBehind(0);
    for (auto& [nKey, pConn] : m_connections)
        Close(*pConn);
    m_connections.clear();
    m_released.clear();
    for (auto& pBarrier : m_barriers)
        pBarrier->set_value();
}

// Frames the commands queued go out at once, not after another wait.
void CIoThread::WriteNewFrames()
{
    std::vector<Connection*> toWrite;
    toWrite.swap(m_toWrite);
    for (Connection* pConn : toWrite) {
        pConn->m_bToWrite = false;
        if (!pConn->IsOpen())
            continue;
        if (int nError = WriteSome(*pConn)) {
            Fail(*pConn, ErrorText(nError).c_str());
            continue;
        }
        UpdateInterest(*pConn);
        NoteOwing(*pConn);
    }
}

void CIoThread::RunCommands()
{
    m_fromCore.TakeAll(m_commands);
    for (IoCommand& command : m_commands) {
        if (command.m_kind == IoCommand::Kind::Adopt) {
            Adopt(command);
            continue;
        }
        if (command.m_kind == IoCommand::Kind::Barrier) {
            m_barriers.push_back(std::move(command.m_pBarrier));
            continue;
        }
        if (command.m_kind == IoCommand::Kind::EndForBudget) {
            auto found = m_connections.find(command.m_nKey);
            if (found != m_connections.end() && found->second->IsOpen() && found->second->m_nFrameBytes > 0)
                EndForBudget(*found->second);
            m_budget.EndingDone();
            continue;
        }
        auto found = m_connections.find(command.m_nKey);
        if (found == m_connections.end())
            continue;
        Connection& conn = *found->second;
        switch (command.m_kind) {
        case IoCommand::Kind::Send:
            if (!conn.IsOpen()) {
                CountDropped(1, command.m_frame ? command.m_frame->size() : 0);
                break;
            }
            if (conn.m_out.empty())
                conn.m_lastWrite = Clock::now();
            conn.m_out.push_back(std::move(command.m_frame));
            if (!conn.m_bToWrite) {
                conn.m_bToWrite = true;
                m_toWrite.push_back(&conn);
            }
            break;
        case IoCommand::Kind::Admit:
            conn.m_reader.SetMaxFrameBytes(command.m_nValue);
            conn.m_bAdmitted = true;
            conn.m_gate.LoggedIn();
            if (conn.m_bHeld)
                Resume(conn);
            break;
        case IoCommand::Kind::End:
            Close(conn);
            break;
        case IoCommand::Kind::Fail:
            if (conn.IsOpen())
                Fail(conn, command.m_pszReason);
            break;
        case IoCommand::Kind::Release:
            Close(conn);
            m_released.push_back(std::move(found->second));
            m_connections.erase(found);
            AddLoad(-1);
            break;
        case IoCommand::Kind::Adopt:
        case IoCommand::Kind::Barrier:
        case IoCommand::Kind::EndForBudget:
            break;
        }
    }
    m_commands.clear();
}

void CIoThread::Adopt(IoCommand& command)
{
    auto pConn = std::make_unique<Connection>(command.m_nValue);
    pConn->m_nFd = command.m_nFd;
    pConn->m_nKey = command.m_nKey;
    pConn->m_pShared = std::move(command.m_pShared);
    pConn->m_lastRead = pConn->m_lastWrite = Clock::now();
    // Before login too: what a peer may send is limited from its first byte.
    if (m_rates.IsLimited())
        pConn->m_gate = m_rates.MakeGate(NanosecondsOf(pConn->m_lastRead));
    Connection& conn = *pConn;
    m_connections[command.m_nKey] = std::move(pConn);
    UpdateInterest(conn);
}

void CIoThread::OnReady(Connection& conn, uint32_t nEvents)
{
    if (!conn.IsOpen())
        return; // closed earlier in this pass
    if (conn.m_bHeldBack && (nEvents & (EPOLLHUP | EPOLLERR))) {
        // Both directions are gone: what is left is read at once, and the connection ends.
        EndHoldBack(conn, Clock::now());
        ReadSome(conn, true);
    } else if (!conn.m_bHeld && !conn.m_bDeferred && !conn.m_bHeldBack &&
               (nEvents & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))) {
        const bool bBrake =
            m_brake.CoreBehind() || (m_brake.ThreadsBehind() && conn.m_nLastReadBytes >= kBulkReadBytes);
        if (bBrake && !(nEvents & (EPOLLHUP | EPOLLERR))) {
            conn.m_bDeferred = true;
            m_deferred.push_back(&conn);
            UpdateInterest(conn);
        } else {
            ReadSome(conn);
        }
    }
    if (conn.IsOpen() && (nEvents & (EPOLLOUT | EPOLLERR))) {
        if (int nError = WriteSome(conn)) {
            Fail(conn, ErrorText(nError).c_str());
            return;
        }
        UpdateInterest(conn);
    }
    NoteOwing(conn);
}

void CIoThread::ReadSome(Connection& conn, bool bClosing)
{
    size_t nBudget = kReadBudgetBytes;
    // Under a rate limit no read asks for more than the limits grant; without one, the buffer
    // takes whatever the socket has.
    const bool bLimited = conn.m_gate.IsLimited() && !bClosing;
    if (bLimited) {
        const ReadGrant grant = conn.m_gate.Allow(NanosecondsOf(Clock::now()), nBudget);
        if (grant.m_nBytes == 0) {
            HoldBack(conn, grant.m_nWakeNs);
            return;
        }
        nBudget = grant.m_nBytes;
    }
    conn.m_nLastReadBytes = 0;
    bool bDrained = false;
    while (conn.IsOpen() && !conn.m_bHeld && nBudget > 0) {
        // The rest of the body being filled goes straight into the frame; whatever follows it (the
        // next prefix, small frames) spills into the thread's buffer.
        std::span<uint8_t> body = conn.m_reader.BodySpace();
        const size_t nBody = std::min(body.size(), nBudget);
        const size_t nSpill = bLimited ? std::min(m_readBuffer.size(), nBudget - nBody) : m_readBuffer.size();
        iovec parts[2];
        int nParts = 0;
        if (nBody > 0)
            parts[nParts++] = {body.data(), nBody};
        if (nSpill > 0)
            parts[nParts++] = {m_readBuffer.data(), nSpill};
        const size_t nAsked = nBody + nSpill;

        const ssize_t nRead = ::readv(conn.m_nFd, parts, nParts);
        if (nRead < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                bDrained = true;
                break;
            }
            Fail(conn, ErrorText(errno).c_str());
            return;
        }
        if (nRead == 0) {
            // The peer closed, perhaps in the middle of a frame: nothing more can come, so the
            // connection ends now.
            Fail(conn, nullptr);
            return;
        }
        conn.m_lastRead = Clock::now();
        const size_t nGot = static_cast<size_t>(nRead);
        conn.m_nLastReadBytes += nGot;
        nBudget -= std::min(nGot, nBudget);
        if (bLimited)
            conn.m_gate.Charge(nGot);

        const size_t nInBody = std::min(nGot, nBody);
        if (nInBody > 0) {
            SharedFrame frame = conn.m_reader.CommitBody(nInBody);
            if (!CountFrameBytes(conn, nInBody))
                return;
            if (frame)
                Deliver(conn, std::move(frame));
        }
        if (nGot > nInBody && !FeedBytes(conn, m_readBuffer.data(), nGot - nInBody))
            return;
        // A short read means the socket is drained; asking again would only return EAGAIN.
        if (nGot < nAsked) {
            bDrained = true;
            break;
        }
    }
    // A peer that sent less than it was granted leaves the rest of its booking to the others.
    if (bLimited && bDrained && conn.IsOpen())
        conn.m_gate.GiveBack();
}

// Feeds bytes to the reader one frame at a time, so that a login held for the core keeps what
// follows it. False when the connection failed.
bool CIoThread::FeedBytes(Connection& conn, const uint8_t* pData, size_t nBytes)
{
    size_t nDone = 0;
    while (nDone < nBytes) {
        if (conn.m_bHeld) {
            conn.m_held.insert(conn.m_held.end(), pData + nDone, pData + nBytes);
            return true;
        }
        SharedFrame frame;
        const size_t nTaken = conn.m_reader.Feed(std::span<const uint8_t>(pData + nDone, nBytes - nDone), frame);
        nDone += nTaken;
        if (conn.m_reader.Failed()) {
            Fail(conn, "frame over size limit");
            return false;
        }
        if (!CountFrameBytes(conn, nTaken))
            return false;
        if (frame)
            Deliver(conn, std::move(frame));
        else if (nTaken == 0)
            break;
    }
    return true;
}

void CIoThread::Deliver(Connection& conn, SharedFrame frame)
{
    IoEvent& event = m_events.emplace_back();
    event.m_kind = IoEvent::Kind::Frame;
    event.m_nKey = conn.m_nKey;
    // Under the connection's frame limit, which is the one its record may be as large as; what
    // the core only forwards stays in the frame, not deciphered.
    ReceivePacket(frame, event.m_packet, conn.m_reader.MaxFrameBytes(), *m_pCipher);
    event.m_frame = std::move(frame);
    if (!conn.m_bAdmitted && event.m_packet.m_nKind == PK_LOGIN) {
        conn.m_bHeld = true;
        conn.m_loginHeldAt = Clock::now();
        m_heldLogins.insert(&conn);
        if (m_limits.m_nLoginAnswerMs > 0)
            m_nextCheck =
                std::min(m_nextCheck, conn.m_loginHeldAt + std::chrono::milliseconds(m_limits.m_nLoginAnswerMs));
        UpdateInterest(conn);
    }
}

// The core has admitted the held login's peer: what arrived behind the login is cut under the
// new limit, then reading goes on.
void CIoThread::Resume(Connection& conn)
{
    conn.m_bHeld = false;
    m_heldLogins.erase(&conn);
    std::vector<uint8_t> held;
    held.swap(conn.m_held);
    if (!held.empty() && !FeedBytes(conn, held.data(), held.size()))
        return;
    if (conn.IsOpen()) {
        UpdateInterest(conn);
        NoteOwing(conn);
    }
}

// Writes queued frames until the queue is empty, the kernel buffer is full or the pass's budget
// is spent. Returns 0, or the error that ends the connection.
int CIoThread::WriteSome(Connection& conn)
{
    size_t nBudget = kWriteBudgetBytes;
    while (!conn.m_out.empty() && nBudget > 0) {
        iovec parts[kMaxWriteFrames];
        size_t nParts = 0;
        size_t nAsked = 0;
        for (const SharedFrame& frame : conn.m_out) {
            if (nParts == kMaxWriteFrames || nAsked >= nBudget)
                break;
            const size_t nSkip = nParts == 0 ? conn.m_nFrontOffset : 0;
            // The kernel only reads through iov_base; the frame itself stays const.
            parts[nParts].iov_base = const_cast<uint8_t*>(frame->data() + nSkip);
            parts[nParts].iov_len = std::min(frame->size() - nSkip, nBudget - nAsked);
            nAsked += parts[nParts].iov_len;
            ++nParts;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = nParts;
        // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here instead of killing the process.
        const ssize_t nWritten = ::sendmsg(conn.m_nFd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (nWritten < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            return errno;
        }
        conn.m_lastWrite = Clock::now();
        size_t nLeft = static_cast<size_t>(nWritten);
        nBudget -= std::min(nLeft, nBudget);
        conn.m_pShared->m_nQueuedBytes.fetch_sub(nLeft, std::memory_order_relaxed);
        while (nLeft > 0) {
            const size_t nFront = conn.m_out.front()->size() - conn.m_nFrontOffset;
            if (nLeft < nFront) {
                conn.m_nFrontOffset += nLeft;
                break;
            }
            nLeft -= nFront;
            conn.m_out.pop_front();
            conn.m_nFrontOffset = 0;
        }
        if (static_cast<size_t>(nWritten) < nAsked)
            return 0; // the socket is full: the peer's pace, not ours
    }
    if (!conn.m_out.empty())
        m_nStarvedBytes += conn.m_pShared->m_nQueuedBytes.load(std::memory_order_relaxed);
    return 0;
}

void CIoThread::NoteBehind(size_t nStarvedBytes)
{
    if (!m_bBehind && nStarvedBytes > kBehindBytes) {
        m_bBehind = true;
        m_brake.m_nThreadsBehind.fetch_add(1);
    } else if (m_bBehind && nStarvedBytes < kBehindBytes / 2) {
        m_bBehind = false;
        // The last thread to catch up wakes the others, whose deferred input may go on now.
        if (m_brake.m_nThreadsBehind.fetch_sub(1) == 1) {
            for (CIoThread* pThread : m_threads) {
                if (pThread != this)
                    pThread->m_wake.Signal();
            }
        }
    }
}

// Stops reading the connection until nWakeNs: the peer has sent what the limits allow for now.
void CIoThread::HoldBack(Connection& conn, int64_t nWakeNs)
{
    const Clock::time_point now = Clock::now();
    const Clock::time_point until{std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nWakeNs))};
    conn.m_bHeldBack = true;
    conn.m_heldSince = now;
    // Never a wait of nothing, which would only come straight back here.
    conn.m_heldUntil = std::max(until, now + std::chrono::microseconds(100));
    m_heldBack.emplace(conn.m_heldUntil, &conn);
    m_rates.m_nHeldBackNow.fetch_add(1, std::memory_order_relaxed);
    conn.m_pShared->m_bHeldBack.store(true, std::memory_order_relaxed);
    UpdateInterest(conn);
}

// Reading may go on; the time held back is the relay's, not the peer's.
void CIoThread::EndHoldBack(Connection& conn, Clock::time_point now)
{
    if (!conn.m_bHeldBack)
        return;
    m_heldBack.erase({conn.m_heldUntil, &conn});
    conn.m_bHeldBack = false;
    const Clock::duration held = std::max(now - conn.m_heldSince, Clock::duration::zero());
    conn.m_heldInFrame += held;
    conn.m_lastRead = std::max(conn.m_lastRead, now);
    const auto nHeldNs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(held).count());
    conn.m_pShared->m_nHeldBackNs.fetch_add(nHeldNs, std::memory_order_relaxed);
    m_rates.m_nHeldBackNs.fetch_add(nHeldNs, std::memory_order_relaxed);
    m_rates.m_nHeldBackNow.fetch_sub(1, std::memory_order_relaxed);
    conn.m_pShared->m_bHeldBack.store(false, std::memory_order_relaxed);
}

// The connections whose wait is over are watched for input again: epoll reports what they have.
void CIoThread::ReleaseHeldBack()
{
    const Clock::time_point now = Clock::now();
    while (!m_heldBack.empty() && m_heldBack.begin()->first <= now) {
        Connection& conn = *m_heldBack.begin()->second;
        EndHoldBack(conn, now);
        UpdateInterest(conn);
    }
}

void CIoThread::ReleaseDeferred()
{
    std::vector<Connection*> deferred;
    deferred.swap(m_deferred);
    for (Connection* pConn : deferred) {
        pConn->m_bDeferred = false;
        UpdateInterest(*pConn);
    }
}

// Watches for input unless a login is held, and for room to write while output waits. A held
// connection is taken out of epoll altogether: a hang-up would be reported over and over.
void CIoThread::UpdateInterest(Connection& conn)
{
    if (!conn.IsOpen())
        return;
    const uint32_t nOut = conn.m_out.empty() ? 0u : EPOLLOUT;
    const uint32_t nWanted = conn.m_bHeld                           ? 0
                             : conn.m_bDeferred || conn.m_bHeldBack ? nOut
                                                                    : EPOLLIN | EPOLLRDHUP | nOut;
    if (nWanted == 0) {
        if (conn.m_bRegistered)
            ::epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, conn.m_nFd, nullptr);
        conn.m_bRegistered = false;
        conn.m_nInterest = 0;
        return;
    }
    if (conn.m_bRegistered && conn.m_nInterest == nWanted)
        return;
    epoll_event event{};
    event.events = nWanted;
    event.data.ptr = &conn;
    ::epoll_ctl(m_nEpoll, conn.m_bRegistered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, conn.m_nFd, &event);
    conn.m_bRegistered = true;
    conn.m_nInterest = nWanted;
}

// The I/O timeout runs only while the peer owes progress: output waits or a frame is half in; the
// frame deadline while a frame is in progress.
void CIoThread::NoteOwing(Connection& conn)
{
    const bool bIoTimeout = m_limits.m_nIoTimeoutMs > 0 && conn.Owes();
    const bool bDeadline = m_limits.m_nFrameDeadlineMs > 0 && conn.IsOpen() && conn.m_nFrameBytes > 0;
    if (!bIoTimeout && !bDeadline) {
        m_owing.erase(&conn);
        return;
    }
    if (m_owing.insert(&conn).second) {
        const int nMs = !bIoTimeout  ? m_limits.m_nFrameDeadlineMs
                        : !bDeadline ? m_limits.m_nIoTimeoutMs
                                     : std::min(m_limits.m_nIoTimeoutMs, m_limits.m_nFrameDeadlineMs);
        m_nextCheck = std::min(m_nextCheck, Clock::now() + std::chrono::milliseconds(nMs));
    }
}

// Looks at the connections that owe progress only; the next check is due when the first of them
// can expire.
void CIoThread::CheckTimeouts()
{
    using std::chrono::milliseconds;
    const Clock::time_point now = Clock::now();
    const Clock::duration timeout = milliseconds(m_limits.m_nIoTimeoutMs);
    const milliseconds deadline(m_limits.m_nFrameDeadlineMs);
    m_nextCheck = Clock::time_point::max();
    std::vector<std::pair<Connection*, std::string>> expired;
    for (Connection* pConn : m_owing) {
        bool bExpired = false;
        auto check = [&](Clock::time_point lastProgress) {
            if (now - lastProgress >= timeout)
                bExpired = true;
            else
                m_nextCheck = std::min(m_nextCheck, lastProgress + timeout);
        };
        if (m_limits.m_nIoTimeoutMs > 0) {
            if (!pConn->m_out.empty())
                check(pConn->m_lastWrite);
            // A connection held back is not read: its frame waits for us, not for the peer.
            if (pConn->m_reader.InFrame() && pConn->m_bHeldBack)
                m_nextCheck = std::min(m_nextCheck, pConn->m_heldUntil);
            else if (pConn->m_reader.InFrame())
                check(pConn->m_lastRead);
        }
        if (bExpired) {
            expired.emplace_back(pConn, "I/O timeout");
            continue;
        }
        // A frame in progress must be complete by its deadline, or still be arriving at the
        // minimum rate on average since its first byte; while it is, it is looked at again when
        // that average would fall below the rate. The time the connection was held back for the
        // rate limits is taken out, so a frame read slowly on purpose is not a slow sender; while
        // held back, it is looked at once it is read again.
        if (m_limits.m_nFrameDeadlineMs > 0 && pConn->m_nFrameBytes > 0) {
            if (pConn->m_bHeldBack) {
                m_nextCheck = std::min(m_nextCheck, pConn->m_heldUntil);
                continue;
            }
            const Clock::time_point start = pConn->m_frameStart + pConn->m_heldInFrame;
            const auto elapsed = std::chrono::duration_cast<milliseconds>(now - start);
            if (elapsed < deadline) {
                m_nextCheck = std::min(m_nextCheck, start + deadline);
                continue;
            }
            const uint64_t nRate = m_limits.m_nMinFrameBytesPerS;
            // When the bytes so far would have been due at the minimum rate.
            const milliseconds earned(nRate == 0 ? 0
                                                 : static_cast<int64_t>(uint64_t{pConn->m_nFrameBytes} * 1000 / nRate));
            if (earned <= elapsed)
                expired.emplace_back(pConn, "frame not completed in time: " + std::to_string(pConn->m_nFrameBytes) +
                                                " bytes in " + std::to_string(elapsed.count()) + " ms");
            else
                m_nextCheck = std::min(m_nextCheck, start + earned);
        }
    }
    for (auto& [pConn, strReason] : expired)
        Fail(*pConn, strReason.c_str());
    CheckHeldLogins(now);
}

// A login the core never answered would leave its connection unread for good, and silently: it
// is ended, and the operator told.
void CIoThread::CheckHeldLogins(Clock::time_point now)
{
    if (m_limits.m_nLoginAnswerMs <= 0)
        return; // never
    const std::chrono::milliseconds answer(m_limits.m_nLoginAnswerMs);
    std::vector<Connection*> unanswered;
    for (Connection* pConn : m_heldLogins) {
        if (now - pConn->m_loginHeldAt >= answer)
            unanswered.push_back(pConn);
        else
            m_nextCheck = std::min(m_nextCheck, pConn->m_loginHeldAt + answer);
    }
    for (Connection* pConn : unanswered) {
        const std::string strReason = "login not answered within " + std::to_string(m_limits.m_nLoginAnswerMs) + " ms";
        Fail(*pConn, strReason.c_str(), "connection " + std::to_string(pConn->m_nKey) + ": " + strReason);
    }
}

// Keeps the count of the frame in progress in step with the reader after nBytes more were fed to
// it, starts the frame's deadline at its first byte and holds all connections to the budget.
// False when this connection was ended for the budget.
bool CIoThread::CountFrameBytes(Connection& conn, size_t nBytes)
{
    const size_t nOld = conn.m_nFrameBytes;
    conn.m_nFrameBytes = conn.m_reader.InFrame() ? nOld + nBytes : 0;
    if (nOld == conn.m_nFrameBytes)
        return true;
    conn.m_pShared->m_nIncompleteBytes.store(conn.m_nFrameBytes, std::memory_order_relaxed);
    m_budget.Change(nOld, conn.m_nFrameBytes);
    if (nOld == 0) {
        conn.m_frameStart = Clock::now();
        conn.m_heldInFrame = Clock::duration::zero();
        m_incomplete.insert(&conn);
        NoteOwing(conn);
    } else if (conn.m_nFrameBytes == 0) {
        m_incomplete.erase(&conn);
    }
    if (conn.m_nFrameBytes > nOld && m_budget.IsOver())
        EndLargestOverBudget();
    return conn.IsOpen();
}

// Ends the connection with the largest incomplete frame of all threads: this thread's at once,
// another thread's through that thread. The other threads' sizes are as they last published them.
void CIoThread::EndLargestOverBudget()
{
    if (!m_budget.TryStartEnding())
        return; // one is being ended already
    Connection* pOwn = nullptr;
    for (Connection* pConn : m_incomplete) {
        if (!pOwn || pConn->m_nFrameBytes > pOwn->m_nFrameBytes)
            pOwn = pConn;
    }
    size_t nLargest = pOwn ? pOwn->m_nFrameBytes : 0;
    size_t nThread = m_nIndex;
    ConnectionKey nKey = 0;
    for (size_t i = 0; i < m_budget.ThreadCount(); ++i) {
        if (i == m_nIndex)
            continue;
        const size_t nBytes = m_budget.LargestOf(i).m_nBytes.load(std::memory_order_relaxed);
        if (nBytes > nLargest) {
            nLargest = nBytes;
            nThread = i;
            nKey = m_budget.LargestOf(i).m_nKey.load(std::memory_order_relaxed);
        }
    }
    if (nThread == m_nIndex) {
        if (pOwn)
            EndForBudget(*pOwn);
        m_budget.EndingDone();
        return;
    }
    std::vector<IoCommand> command(1);
    command[0].m_kind = IoCommand::Kind::EndForBudget;
    command[0].m_nKey = nKey;
    m_threads[nThread]->Post(command);
}

void CIoThread::EndForBudget(Connection& conn)
{
    const std::string strReason = "incomplete frame of " + std::to_string(conn.m_nFrameBytes) +
                                  " bytes ended: incomplete frames of all peers over " +
                                  std::to_string(m_budget.MaxBytes()) + " bytes";
    Fail(conn, strReason.c_str(), "connection " + std::to_string(conn.m_nKey) + ": " + strReason);
}

void CIoThread::PublishLargest()
{
    const Connection* pLargest = nullptr;
    for (const Connection* pConn : m_incomplete) {
        if (!pLargest || pConn->m_nFrameBytes > pLargest->m_nFrameBytes)
            pLargest = pConn;
    }
    CFrameBudget::Largest& published = m_budget.LargestOf(m_nIndex);
    published.m_nKey.store(pLargest ? pLargest->m_nKey : 0, std::memory_order_relaxed);
    published.m_nBytes.store(pLargest ? pLargest->m_nFrameBytes : 0, std::memory_order_relaxed);
}

int CIoThread::WaitMs() const
{
    // A thread that is behind looks again soon even when nothing happens: its sockets may all be
    // full by now (a viewer that stopped reading), and the others' input waits for it to say so.
    const int nBrake = m_deferred.empty() && !m_bBehind ? -1 : kBrakeRecheckMs;
    const Clock::time_point due = m_heldBack.empty() ? m_nextCheck : std::min(m_nextCheck, m_heldBack.begin()->first);
    if (due == Clock::time_point::max())
        return nBrake;
    const auto nMs = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    const int nCheck = static_cast<int>(std::clamp<decltype(nMs)>(nMs, 0, 60000));
    return nBrake < 0 ? nCheck : std::min(nCheck, nBrake);
}

void CIoThread::CountDropped(uint64_t nFrames, uint64_t nBytes)
{
    m_nDroppedFrames.store(m_nDroppedFrames.load(std::memory_order_relaxed) + nFrames, std::memory_order_relaxed);
    m_nDroppedBytes.store(m_nDroppedBytes.load(std::memory_order_relaxed) + nBytes, std::memory_order_relaxed);
}

void CIoThread::Close(Connection& conn)
{
    m_owing.erase(&conn);
    m_heldLogins.erase(&conn);
    EndHoldBack(conn, Clock::now());
    conn.m_gate.GiveBack(); // what it booked and never read is the others'
    if (conn.m_bDeferred) {
        conn.m_bDeferred = false;
        std::erase(m_deferred, &conn);
    }
    if (!conn.IsOpen())
        return;
    if (conn.m_bRegistered)
        ::epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, conn.m_nFd, nullptr);
    conn.m_bRegistered = false;
    ::shutdown(conn.m_nFd, SHUT_RDWR);
    ::close(conn.m_nFd);
    conn.m_nFd = -1;
    if (!conn.m_out.empty()) {
        uint64_t nBytes = 0;
        for (const SharedFrame& frame : conn.m_out)
            nBytes += frame ? frame->size() : 0;
        CountDropped(conn.m_out.size(), nBytes - conn.m_nFrontOffset);
    }
    conn.m_out.clear();
    conn.m_nFrontOffset = 0;
    conn.m_held.clear();
    conn.m_held.shrink_to_fit();
    // The frame in progress goes, its memory and its share of the budget with it.
    m_budget.Change(conn.m_nFrameBytes, 0);
    conn.m_nFrameBytes = 0;
    conn.m_pShared->m_nIncompleteBytes.store(0, std::memory_order_relaxed);
    m_incomplete.erase(&conn);
    conn.m_reader = CFrameReader(conn.m_reader.MaxFrameBytes());
}

// Closes the connection and reports it; pszReason null for an ordinary close by the peer. A
// warning goes to the operator with the report.
void CIoThread::Fail(Connection& conn, const char* pszReason, std::string strWarning)
{
    Close(conn);
    IoEvent& event = m_events.emplace_back();
    event.m_kind = IoEvent::Kind::Closed;
    event.m_nKey = conn.m_nKey;
    event.m_bHasReason = pszReason != nullptr;
    if (pszReason)
        event.m_strReason = pszReason;
    event.m_strWarning = std::move(strWarning);
}

void CIoThread::FlushEvents()
{
    if (m_events.empty())
        return;
    size_t nBytes = 0;
    for (const IoEvent& event : m_events)
        nBytes += IoBrake::kEventOverheadBytes + (event.m_frame ? event.m_frame->size() : 0);
    m_brake.m_nCoreBacklogBytes.fetch_add(nBytes, std::memory_order_relaxed);
    if (m_toCore.Append(m_events))
        m_coreWake.Signal();
}
