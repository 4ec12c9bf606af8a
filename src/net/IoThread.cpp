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
#include <span>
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
// by every connection, so an idle connection holds no buffer of its own. A 64 KiB frame of screen
// data with its header and what follows it fits: with 64 KiB, each such frame took two reads and
// two loop passes.
constexpr size_t kReadBufferBytes = 80u * 1024;
// Queued frames handed to the kernel in one sendmsg, as iovecs: one for each piece of a frame (a
// frame received in chunks has a few, one built by the encoder has one).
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
// How often the timeouts look again at a connection the core holds: its time held is not the
// peer's, so they only wait for the release.
constexpr std::chrono::seconds kCoreHoldRecheck{1};

// Why a socket call failed, as the cause that counts it and the system's text for the log.
CloseReason ErrorReason(int nError)
{
    CloseCause cause = CloseCause::SocketError;
    if (nError == ECONNRESET || nError == EPIPE)
        cause = CloseCause::PeerReset;
    else if (nError == ETIMEDOUT) // keepalive and unacknowledged data both end so
        cause = CloseCause::KeepaliveTimeout;
    return CloseReason{cause, std::strerror(nError)};
}

int64_t NanosecondsOf(std::chrono::steady_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// What decides whether a connection is read, and so what epoll watches for it.
enum class ReadState : uint8_t {
    Open,
    // A login is with the core: what follows it waits, unread, until the core has decided, so
    // the frame limit it sets on admission applies to the very next frame. Out of epoll
    // altogether, since a hang-up would be reported over and over.
    HeldForLogin,
    Deferred, // input waits for the brake to come off
    // Not read for the rate limits until the wait is over; the time it is held back is not the
    // peer's: it counts for neither the I/O timeout nor the frame deadline.
    HeldBack,
    // Ended by the relay while a frame to it was partly written: what arrives is read and
    // dropped (a close with unread input would reset the connection) while that frame goes out.
    Finishing,
    FinishingInputOver, // the same, the peer having closed its side: nothing is left to read
};

} // namespace

struct CIoThread::Connection {
    int m_nFd = -1;
    ConnectionKey m_nKey = 0;
    std::shared_ptr<IoLinkShared> m_pShared;
    CFrameReader m_reader;

    std::deque<SharedFrame> m_out;
    size_t m_nFrontOffset = 0; // bytes of the front frame already written
    uint32_t m_nInterest = 0;  // the events epoll watches for; 0 while not registered
    bool m_bToWrite = false;   // in m_toWrite
    bool m_bAdmitted = false;  // the core has set the frame limit of an admitted peer

    ReadState m_read = ReadState::Open;
    // Held by the core (a node link it feeds has a backlog): not read while Open, whatever else
    // the read state says; on release, time held counts as neither the I/O timeout's nor the
    // frame deadline's, as for a hold-back.
    bool m_bHeldByCore = false;
    Clock::time_point m_coreHeldSince;
    CReadGate m_gate;
    Clock::time_point m_heldSince;   // HeldBack: since when, and until when (in m_heldBack)
    Clock::time_point m_heldUntil;   // HeldBack: until when (in m_heldBack); Finishing: the bound
    Clock::duration m_heldInFrame{}; // held back since the frame in progress began
    size_t m_nLastReadBytes = 0;     // what its last read pass took
    std::vector<uint8_t> m_held;     // bytes already read behind a login held for the core
    Clock::time_point m_loginHeldAt; // when the held login was handed to the core

    Clock::time_point m_lastRead;
    Clock::time_point m_lastWrite;

    // Where its frames of the bulk kinds go without the core, and how many of its frames were
    // handed to the core (IoLinkShared::m_nHandledByCore says how many of those it has handled).
    std::shared_ptr<const IoRoute> m_pRoute;
    uint64_t m_nToCore = 0;

    size_t m_nFrameBytes = 0; // bytes fed to the reader since the last complete frame
    size_t m_nHeldBytes = 0;  // what the frame in progress holds in memory, as in the budget
    Clock::time_point m_frameStart;

    explicit Connection(uint32_t nMaxFrameBytes) : m_reader(nMaxFrameBytes) {}
    bool IsOpen() const { return m_nFd >= 0; }
    bool IsRegistered() const { return m_nInterest != 0; }
    bool IsFinishing() const { return m_read == ReadState::Finishing || m_read == ReadState::FinishingInputOver; }
};

CIoThread::CIoThread(size_t nIndex, const Shared& shared, const NetLimits& limits, CHandOff<IoEvent>& toCore)
    : m_nIndex(nIndex),
      m_threads(shared.m_threads),
      m_limits(limits),
      m_timeouts(limits),
      m_clock(shared.m_clock),
      m_budget(shared.m_frameBudget),
      m_queueBudget(shared.m_queueBudget),
      m_memory(shared.m_memory),
      m_rates(shared.m_rates),
      m_toCore(toCore),
      m_coreWake(shared.m_coreWake),
      m_brake(shared.m_brake),
      m_now(shared.m_clock.Now()),
      m_forwards(shared.m_threads.size()),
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
    Stop();
    Join();
    if (m_nEpoll >= 0)
        ::close(m_nEpoll);
}

void CIoThread::Stop()
{
    m_bStop.store(true);
    m_wake.Signal();
}

void CIoThread::Join()
{
    if (m_thread.joinable())
        m_thread.join();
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
    bool bStopping = false;
    while (true) {
        if (!bStopping && m_bStop.load()) {
            // What is still open ends as if the core had ended it; the loop goes on while frames
            // partly written go out, each within its bound.
            bStopping = true;
            for (auto& [nKey, pConn] : m_connections)
                EndByRelay(*pConn);
        }
        if (bStopping && m_finishing.empty())
            break;
        const int nReady = ::epoll_wait(m_nEpoll, ready, kMaxEventsPerWait, WaitMs());
        if (nReady < 0 && errno != EINTR)
            break;
        m_now = m_clock.Now();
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
        if (m_now >= m_nextCheck)
            CheckTimeouts();
        if (!m_finishing.empty())
            CheckFinishing();
        PublishLargest();
        NoteBehind(m_nStarvedBytes);
        m_nStarvedBytes = 0;
        if (!m_deferred.empty() && !m_brake.IsOn())
            ReleaseDeferred();
        FlushEvents();
        m_released.clear();
        m_memory.TrimIfDue(m_now);
        for (auto& pBarrier : m_barriers)
            pBarrier->set_value();
        m_barriers.clear();
    }
    NoteBehind(0);
    for (Connection* pConn : std::vector<Connection*>(m_finishing))
        Close(*pConn);
    m_finishing.clear();
    for (auto& [nKey, pConn] : m_connections)
        Close(*pConn);
    m_connections.clear();
    m_finishingReleased.clear();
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
            Fail(*pConn, ErrorReason(nError));
            continue;
        }
        if (pConn->IsFinishing() && pConn->m_out.empty()) {
            FinishDone(*pConn);
            continue;
        }
        UpdateInterest(*pConn);
        NoteOwing(*pConn);
    }
}

bool CIoThread::SetLimit(const IoCommand& command)
{
    switch (command.m_kind) {
    case IoCommand::Kind::SetIoTimeout:
        m_limits.m_nIoTimeoutMs = static_cast<int>(command.m_nValue);
        break;
    case IoCommand::Kind::SetFrameDeadline:
        m_limits.m_nFrameDeadlineMs = static_cast<int>(command.m_nValue);
        break;
    case IoCommand::Kind::SetMinFrameRate:
        m_limits.m_nMinFrameBytesPerS = command.m_nValue;
        break;
    default:
        return false;
    }
    m_timeouts = CIoTimeouts(m_limits);
    // Which connections owe progress depends on the limits (a timeout of 0 watches none): each is
    // looked at again, and the next check comes at once, with the new limits.
    for (auto& [nKey, pConn] : m_connections)
        NoteOwing(*pConn);
    m_nextCheck = m_now;
    return true;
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
        if (SetLimit(command))
            continue;
        if (command.m_kind == IoCommand::Kind::EndForBudget) {
            auto found = m_connections.find(command.m_nKey);
            if (found != m_connections.end() && found->second->IsOpen() && found->second->m_nHeldBytes > 0)
                EndForBudget(*found->second);
            m_budget.EndingDone();
            continue;
        }
        auto found = m_connections.find(command.m_nKey);
        if (found == m_connections.end()) {
            if (command.m_kind == IoCommand::Kind::FailForQueues)
                m_queueBudget.EndingDone();
            if ((command.m_kind == IoCommand::Kind::Send || command.m_kind == IoCommand::Kind::Forward) &&
                command.m_frame)
                m_queueBudget.Take(command.m_frame->size());
            continue;
        }
        Connection& conn = *found->second;
        switch (command.m_kind) {
        case IoCommand::Kind::Forward:
            // To a connection that is no longer written, dropped as a Send is (below).
            if (conn.IsOpen() && !conn.IsFinishing() && !TakeForward(conn, command))
                break;
            [[fallthrough]];
        case IoCommand::Kind::Send:
            if (!conn.IsOpen() || conn.IsFinishing()) {
                const size_t nBytes = command.m_frame ? command.m_frame->size() : 0;
                m_queueBudget.Take(nBytes);
                CountDropped(1, nBytes);
                break;
            }
            if (conn.m_out.empty())
                conn.m_lastWrite = m_now;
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
            if (conn.m_read == ReadState::HeldForLogin)
                Resume(conn);
            break;
        case IoCommand::Kind::End:
            EndByRelay(conn);
            break;
        case IoCommand::Kind::Fail:
            if (conn.IsOpen())
                Fail(conn, std::move(command.m_reason));
            break;
        case IoCommand::Kind::FailForQueues:
            if (conn.IsOpen())
                Fail(conn, std::move(command.m_reason));
            m_queueBudget.EndingDone();
            break;
        case IoCommand::Kind::Release:
            EndByRelay(conn);
            // One still finishing its frame is kept until that is over.
            (conn.IsFinishing() ? m_finishingReleased : m_released).push_back(std::move(found->second));
            m_connections.erase(found);
            AddLoad(-1);
            break;
        case IoCommand::Kind::HoldReading:
            HoldForCore(conn, command.m_nValue != 0);
            break;
        case IoCommand::Kind::SetRoute:
            conn.m_pRoute = std::move(command.m_pRoute);
            break;
        case IoCommand::Kind::Adopt:
        case IoCommand::Kind::Barrier:
        case IoCommand::Kind::EndForBudget:
        case IoCommand::Kind::SetIoTimeout:
        case IoCommand::Kind::SetFrameDeadline:
        case IoCommand::Kind::SetMinFrameRate:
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
    pConn->m_lastRead = pConn->m_lastWrite = m_now;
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
    const bool bInput = nEvents & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP);
    switch (conn.m_read) {
    case ReadState::HeldBack:
        if (nEvents & (EPOLLHUP | EPOLLERR)) {
            // Both directions are gone: what is left is read at once, and the connection ends.
            EndHoldBack(conn);
            ReadSome(conn, true);
        }
        break;
    case ReadState::Open:
        // Held for the core: a readiness from before the hold waits for the release, unless the
        // connection is gone both ways and there is nothing to wait for.
        if (bInput && conn.m_bHeldByCore && !(nEvents & (EPOLLHUP | EPOLLERR)))
            break;
        if (bInput) {
            const bool bBrake =
                m_brake.CoreBehind() || (m_brake.ThreadsBehind() && conn.m_nLastReadBytes >= kBulkReadBytes);
            if (bBrake && !(nEvents & (EPOLLHUP | EPOLLERR))) {
                conn.m_read = ReadState::Deferred;
                m_deferred.push_back(&conn);
                UpdateInterest(conn);
            } else {
                ReadSome(conn);
            }
        }
        break;
    case ReadState::Finishing:
        if (bInput)
            DiscardInput(conn);
        break;
    case ReadState::HeldForLogin:
    case ReadState::Deferred:
    case ReadState::FinishingInputOver:
        break;
    }
    if (conn.IsOpen() && (nEvents & (EPOLLOUT | EPOLLERR))) {
        if (int nError = WriteSome(conn)) {
            Fail(conn, ErrorReason(nError));
            return;
        }
        if (conn.IsFinishing() && conn.m_out.empty()) {
            FinishDone(conn);
            return;
        }
        UpdateInterest(conn);
    }
    NoteOwing(conn);
}

// A connection being finished is still read, so that its close finds no unread input (which
// would reset it); what it sends has no one to go to.
void CIoThread::DiscardInput(Connection& conn)
{
    for (size_t nBudget = kReadBudgetBytes; nBudget > 0;) {
        const ssize_t nRead = ::read(conn.m_nFd, m_readBuffer.data(), std::min(nBudget, m_readBuffer.size()));
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead <= 0) {
            // The peer closed its side, or reading failed: only writing is left to wait for.
            if (nRead == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                conn.m_read = ReadState::FinishingInputOver;
                UpdateInterest(conn);
            }
            return;
        }
        nBudget -= std::min(nBudget, static_cast<size_t>(nRead));
    }
}

void CIoThread::ReadSome(Connection& conn, bool bClosing)
{
    size_t nBudget = kReadBudgetBytes;
    // Under a rate limit no read asks for more than the limits grant; without one, the buffer
    // takes whatever the socket has.
    const bool bLimited = conn.m_gate.IsLimited() && !bClosing;
    if (bLimited) {
        const ReadGrant grant = conn.m_gate.Allow(NanosecondsOf(m_now), nBudget);
        if (grant.m_nBytes == 0) {
            HoldBack(conn, grant.m_nWakeNs);
            return;
        }
        nBudget = grant.m_nBytes;
    }
    conn.m_nLastReadBytes = 0;
    bool bDrained = false;
    while (conn.IsOpen() && conn.m_read != ReadState::HeldForLogin && nBudget > 0) {
        // The rest of the body being filled goes straight into the frame; whatever follows it (the
        // next prefix, small frames) spills into the thread's buffer.
        std::span<uint8_t> body = conn.m_reader.BodySpace();
        const size_t nBody = std::min(body.size(), nBudget);
        // Between frames, without a rate limit, the spill takes the whole buffer, a little past the
        // budget, so that a 64 KiB frame with its header comes in one read; after a body it takes
        // only what the budget leaves, or a flat-out server's reading runs further ahead of its
        // viewers' writing (a probe beside a 16-viewer fan-out waited longer still).
        const size_t nSpill =
            std::min(m_readBuffer.size(), nBody == 0 && !bLimited ? m_readBuffer.size() : nBudget - nBody);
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
            Fail(conn, ErrorReason(errno));
            return;
        }
        if (nRead == 0) {
            // The peer closed, perhaps in the middle of a frame: nothing more can come, so the
            // connection ends now.
            Fail(conn, std::nullopt);
            return;
        }
        conn.m_lastRead = m_now;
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
    // The space for the body is made before the bytes for it arrive.
    if (conn.IsOpen())
        CountHeldBytes(conn);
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
        if (conn.m_read == ReadState::HeldForLogin) {
            conn.m_held.insert(conn.m_held.end(), pData + nDone, pData + nBytes);
            return true;
        }
        SharedFrame frame;
        const size_t nTaken = conn.m_reader.Feed(std::span<const uint8_t>(pData + nDone, nBytes - nDone), frame);
        nDone += nTaken;
        if (conn.m_reader.Failed()) {
            Fail(conn, CloseReason{CloseCause::FrameTooLarge, {}});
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
    // Under the connection's frame limit, which is the one its record may be as large as; what
    // the core only forwards stays in the frame, not deciphered.
    CPacket packet;
    ReceivePacket(frame, packet, conn.m_reader.MaxFrameBytes(), *m_pCipher);
    if (conn.m_pRoute && Forward(conn, frame, packet))
        return;
    IoEvent& event = m_events.emplace_back();
    event.m_kind = IoEvent::Kind::Frame;
    event.m_nKey = conn.m_nKey;
    event.m_packet = std::move(packet);
    event.m_frame = std::move(frame);
    ++conn.m_nToCore;
    if (!conn.m_bAdmitted && event.m_packet.m_nKind == PK_LOGIN) {
        conn.m_read = ReadState::HeldForLogin;
        conn.m_loginHeldAt = m_now;
        m_heldLogins.insert(&conn);
        if (m_limits.m_nLoginAnswerMs > 0)
            m_nextCheck =
                std::min(m_nextCheck, conn.m_loginHeldAt + std::chrono::milliseconds(m_limits.m_nLoginAnswerMs));
        UpdateInterest(conn);
    }
}

// Passes the frame on to the recipients its route names, as the core would have, when nothing of
// the connection is still on its way through the core (which would then be overtaken) and every
// recipient has room for it in its queue (otherwise the core ends one, as it does for the frames
// it queues). False: the frame goes to the core.
bool CIoThread::Forward(Connection& conn, const SharedFrame& frame, const CPacket& packet)
{

    if (packet.m_sourceFrame != frame || !frame) // only a frame that travels as it came
        return false;
    const IoRoute& route = *conn.m_pRoute;
    std::span<const IoRoute::Target> targets;
    switch (packet.m_nKind) {
    case PK_SERVER_TEXT:
    case PK_SERVER_DATA:
    case PK_SERVER_BUFFERS:
        if (route.m_strServer.empty() || packet.m_strServer != route.m_strServer)
            return false;
        targets = route.m_viewers;
        break;
    case PK_EVENTS:
        if (!route.m_events || packet.m_strName != route.m_strEventsServer)
            return false;
        targets = {&*route.m_events, 1};
        break;
    default:
        return false;
    }
    if (conn.m_nToCore != conn.m_pShared->m_nHandledByCore.load(std::memory_order_acquire))
        return false;
    const size_t nBytes = frame->size();
    if (!m_queueBudget.HasRoom(nBytes * targets.size()))
        return false;
    const size_t nMaxQueued = m_queueBudget.MaxPeerBytes();
    for (const IoRoute::Target& target : targets) {
        if (target.m_pShared->m_nQueuedBytes.load(std::memory_order_relaxed) + nBytes > nMaxQueued)
            return false;
    }
    m_queueBudget.Add(nBytes * targets.size());
    for (const IoRoute::Target& target : targets) {
        target.m_pShared->m_nQueuedBytes.fetch_add(nBytes, std::memory_order_relaxed);
        IoCommand& command = m_forwards[target.m_nThread].emplace_back();
        command.m_kind = IoCommand::Kind::Forward;
        command.m_nKey = target.m_nKey;
        command.m_frame = frame;
        command.m_nValue = packet.m_nKind;
        command.m_pShared = conn.m_pShared;
        m_bForwards = true;
    }
    Bump(m_passedOn.m_framesIn[packet.m_nKind]);
    Bump(m_passedOn.m_bytesIn[packet.m_nKind], nBytes);
    Bump(conn.m_pShared->m_nPassedInFrames);
    Bump(conn.m_pShared->m_nPassedInBytes, nBytes);
    return true;
}

// A frame another thread passed on for the connection: false when it is dropped, its sender having
// been ended or dropped by the core since (the core would not send it now); otherwise it is
// counted, and queued as a Send.
bool CIoThread::TakeForward(Connection& conn, const IoCommand& command)
{
    const size_t nBytes = command.m_frame->size();
    if (command.m_pShared->m_bCut.load(std::memory_order_acquire)) {
        conn.m_pShared->m_nQueuedBytes.fetch_sub(nBytes, std::memory_order_relaxed);
        m_queueBudget.Take(nBytes);
        CountDropped(1, nBytes);
        return false;
    }
    const size_t nSlot = command.m_nValue < kPassedOnKindSlots ? command.m_nValue : 0;
    Bump(m_passedOn.m_framesOut[nSlot]);
    Bump(m_passedOn.m_bytesOut[nSlot], nBytes);
    Bump(conn.m_pShared->m_nPassedOutFrames);
    Bump(conn.m_pShared->m_nPassedOutBytes, nBytes);
    return true;
}

void CIoThread::AddPassedOn(PassedOnTraffic& traffic) const
{
    for (size_t i = 0; i < kPassedOnKindSlots; ++i) {
        traffic.m_framesIn[i] += Read(m_passedOn.m_framesIn[i]);
        traffic.m_bytesIn[i] += Read(m_passedOn.m_bytesIn[i]);
        traffic.m_framesOut[i] += Read(m_passedOn.m_framesOut[i]);
        traffic.m_bytesOut[i] += Read(m_passedOn.m_bytesOut[i]);
    }
}

// The core has admitted the held login's peer: what arrived behind the login is cut under the
// new limit, then reading goes on.
void CIoThread::Resume(Connection& conn)
{
    conn.m_read = ReadState::Open;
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
    // A frame is not cut for a few bytes past the budget: a 64 KiB frame of screen data with its
    // header is a little over it, and the cut cost a second sendmsg, a second pass and an EPOLLOUT
    // registration and removal for each such frame.
    constexpr size_t kSlackBytes = kWriteBudgetBytes / 4;
    size_t nBudget = kWriteBudgetBytes;
    while (!conn.m_out.empty() && nBudget > 0) {
        iovec parts[kMaxWriteFrames];
        size_t nParts = 0;
        size_t nAsked = 0;
        size_t nSkip = conn.m_nFrontOffset; // of the front frame, already written
        for (const SharedFrame& frame : conn.m_out) {
            const bool bWhole = nAsked + (frame->size() - nSkip) <= nBudget + kSlackBytes;
            const size_t nLimit = bWhole ? nAsked + (frame->size() - nSkip) : nBudget;
            // Each piece of a frame as it came, one iovec each: nothing is joined to be sent.
            for (size_t i = 0; i < frame->PieceCount() && nParts < kMaxWriteFrames && nAsked < nLimit; ++i) {
                const std::span<const uint8_t> piece = frame->Piece(i);
                if (nSkip >= piece.size()) {
                    nSkip -= piece.size();
                    continue;
                }
                // The kernel only reads through iov_base; the frame itself stays const.
                parts[nParts].iov_base = const_cast<uint8_t*>(piece.data() + nSkip);
                parts[nParts].iov_len = std::min(piece.size() - nSkip, nLimit - nAsked);
                nAsked += parts[nParts].iov_len;
                ++nParts;
                nSkip = 0;
            }
            if (nParts == kMaxWriteFrames || nAsked >= nBudget)
                break;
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
        conn.m_lastWrite = m_now;
        size_t nLeft = static_cast<size_t>(nWritten);
        nBudget -= std::min(nLeft, nBudget);
        conn.m_pShared->m_nQueuedBytes.fetch_sub(nLeft, std::memory_order_relaxed);
        m_queueBudget.Take(nLeft);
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
    const Clock::time_point until{std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nWakeNs))};
    conn.m_read = ReadState::HeldBack;
    conn.m_heldSince = m_now;
    // Never a wait of nothing, which would only come straight back here.
    conn.m_heldUntil = std::max(until, m_now + std::chrono::microseconds(100));
    m_heldBack.emplace(conn.m_heldUntil, &conn);
    m_rates.m_nHeldBackNow.fetch_add(1, std::memory_order_relaxed);
    conn.m_pShared->m_bHeldBack.store(true, std::memory_order_relaxed);
    UpdateInterest(conn);
}

// Reading may go on; the time held back is the relay's, not the peer's.
void CIoThread::EndHoldBack(Connection& conn)
{
    if (conn.m_read != ReadState::HeldBack)
        return;
    m_heldBack.erase({conn.m_heldUntil, &conn});
    conn.m_read = ReadState::Open;
    const Clock::duration held = std::max(m_now - conn.m_heldSince, Clock::duration::zero());
    conn.m_heldInFrame += held;
    conn.m_lastRead = std::max(conn.m_lastRead, m_now);
    const auto nHeldNs = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(held).count());
    conn.m_pShared->m_nHeldBackNs.fetch_add(nHeldNs, std::memory_order_relaxed);
    m_rates.m_nHeldBackNs.fetch_add(nHeldNs, std::memory_order_relaxed);
    m_rates.m_nHeldBackNow.fetch_sub(1, std::memory_order_relaxed);
    conn.m_pShared->m_bHeldBack.store(false, std::memory_order_relaxed);
}

// The connections whose wait is over are watched for input again: epoll reports what they have.
void CIoThread::ReleaseHeldBack()
{
    while (!m_heldBack.empty() && m_heldBack.begin()->first <= m_now) {
        Connection& conn = *m_heldBack.begin()->second;
        EndHoldBack(conn);
        UpdateInterest(conn);
    }
}

void CIoThread::ReleaseDeferred()
{
    std::vector<Connection*> deferred;
    deferred.swap(m_deferred);
    for (Connection* pConn : deferred) {
        if (pConn->m_read == ReadState::Deferred)
            pConn->m_read = ReadState::Open;
        UpdateInterest(*pConn);
    }
}

// The hold is a flag beside the read state, not a state of its own: a connection held back for
// the rate limits, deferred by the brake or waiting for its login's answer goes back to Open as
// it would, and stays unread until the core releases it too.
void CIoThread::HoldForCore(Connection& conn, bool bHold)
{
    if (conn.m_bHeldByCore == bHold || !conn.IsOpen())
        return;
    conn.m_bHeldByCore = bHold;
    if (bHold) {
        conn.m_coreHeldSince = m_now;
    } else {
        const Clock::duration held = std::max(m_now - conn.m_coreHeldSince, Clock::duration::zero());
        conn.m_heldInFrame += held;
        conn.m_lastRead = std::max(conn.m_lastRead, m_now);
    }
    // Level-triggered: what the kernel kept while held is reported as soon as input is watched.
    UpdateInterest(conn);
}

// Watches for input while the read state allows it, and for room to write while output waits.
void CIoThread::UpdateInterest(Connection& conn)
{
    if (!conn.IsOpen())
        return;
    const uint32_t nOut = conn.m_out.empty() ? 0u : EPOLLOUT;
    uint32_t nWanted = 0;
    switch (conn.m_read) {
    case ReadState::Open:
        nWanted = conn.m_bHeldByCore ? nOut : EPOLLIN | EPOLLRDHUP | nOut;
        break;
    case ReadState::Finishing:
        nWanted = EPOLLIN | EPOLLRDHUP | nOut;
        break;
    case ReadState::Deferred:
    case ReadState::HeldBack:
    case ReadState::FinishingInputOver:
        nWanted = nOut;
        break;
    case ReadState::HeldForLogin:
        break;
    }
    if (nWanted == 0) {
        if (conn.IsRegistered())
            ::epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, conn.m_nFd, nullptr);
        conn.m_nInterest = 0;
        return;
    }
    if (conn.m_nInterest == nWanted)
        return;
    epoll_event event{};
    event.events = nWanted;
    event.data.ptr = &conn;
    ::epoll_ctl(m_nEpoll, conn.IsRegistered() ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, conn.m_nFd, &event);
    conn.m_nInterest = nWanted;
}

ConnectionProgress CIoThread::ProgressOf(const Connection& conn) const
{
    ConnectionProgress progress;
    progress.m_lastRead = conn.m_lastRead;
    progress.m_lastWrite = conn.m_lastWrite;
    progress.m_bOutputWaiting = !conn.m_out.empty();
    progress.m_bInFrame = conn.m_reader.InFrame();
    progress.m_nFrameBytes = conn.m_nFrameBytes;
    progress.m_frameStart = conn.m_frameStart;
    progress.m_heldInFrame = conn.m_heldInFrame;
    if (conn.m_read == ReadState::HeldBack)
        progress.m_heldUntil = conn.m_heldUntil;
    else if (conn.m_bHeldByCore && conn.m_read == ReadState::Open)
        progress.m_heldUntil = m_now + kCoreHoldRecheck; // not the peer's time: looked at again later
    return progress;
}

// Only connections that owe progress are looked at by the timeouts; one being finished has its
// own bound instead.
void CIoThread::NoteOwing(Connection& conn)
{
    const ConnectionProgress progress = ProgressOf(conn);
    if (!conn.IsOpen() || conn.IsFinishing() || !m_timeouts.Runs(progress)) {
        m_owing.erase(&conn);
        return;
    }
    if (m_owing.insert(&conn).second)
        m_nextCheck = std::min(m_nextCheck, m_now + m_timeouts.FirstWait(progress));
}

// Looks at the connections that owe progress only; the next check is due when the first of them
// can expire.
void CIoThread::CheckTimeouts()
{
    m_nextCheck = Clock::time_point::max();
    std::vector<std::pair<Connection*, CloseReason>> expired;
    for (Connection* pConn : m_owing) {
        if (auto reason = m_timeouts.Check(ProgressOf(*pConn), m_now, m_nextCheck))
            expired.emplace_back(pConn, std::move(*reason));
    }
    for (auto& [pConn, reason] : expired)
        Fail(*pConn, std::move(reason));
    CheckHeldLogins(m_now);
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
        Fail(*pConn, CloseReason{CloseCause::LoginNotAnswered, strReason},
             "connection " + std::to_string(pConn->m_nKey) + ": " + strReason);
    }
}

// The relay ends the connection (the core ended or let go of its link, or the thread stops). A
// frame partly written is finished first: the peer cannot tell a cut frame from a stream cut
// short, so it either gets the whole frame and a clean end, or a reset. Frames not begun go.
void CIoThread::EndByRelay(Connection& conn)
{
    if (!conn.IsOpen() || conn.IsFinishing())
        return;
    if (conn.m_nFrontOffset == 0 || m_limits.m_nFinishFrameMs <= 0) {
        Close(conn);
        return;
    }
    DropQueue(conn, true);
    EndHoldBack(conn);
    if (conn.m_read == ReadState::Deferred)
        std::erase(m_deferred, &conn);
    if (conn.m_read == ReadState::HeldForLogin) {
        conn.m_held.clear();
        conn.m_held.shrink_to_fit();
    }
    conn.m_read = ReadState::Finishing;
    conn.m_heldUntil = m_now + std::chrono::milliseconds(m_limits.m_nFinishFrameMs);
    conn.m_lastWrite = m_now;
    m_owing.erase(&conn);
    m_finishing.push_back(&conn);
    UpdateInterest(conn);
    if (!conn.m_bToWrite) {
        conn.m_bToWrite = true;
        m_toWrite.push_back(&conn);
    }
}

// The frame being finished is out whole: the connection ends cleanly.
void CIoThread::FinishDone(Connection& conn)
{
    Close(conn);
}

// A frame being finished must go out within the bound, and keep going out: a peer that takes
// nothing for a quarter of the bound is not reading, and waiting longer for it would only hold
// up a stop.
CIoThread::Clock::time_point CIoThread::FinishDue(const Connection& conn) const
{
    return std::min(conn.m_heldUntil, conn.m_lastWrite + std::chrono::milliseconds(m_limits.m_nFinishFrameMs) / 4);
}

// Connections whose frame did not go out within the bound are reset.
void CIoThread::CheckFinishing()
{
    std::vector<Connection*> due;
    for (Connection* pConn : m_finishing) {
        if (FinishDue(*pConn) <= m_now)
            due.push_back(pConn);
    }
    for (Connection* pConn : due)
        Close(*pConn);
}

// Ends the frame in progress's share of the budget and takes the connection's frames out of the
// queues' count: all of them, or all but the front one being finished.
void CIoThread::DropQueue(Connection& conn, bool bKeepFront)
{
    if (conn.m_out.empty())
        return;
    SharedFrame front;
    if (bKeepFront) {
        front = std::move(conn.m_out.front());
        conn.m_out.pop_front();
    }
    uint64_t nBytes = 0;
    for (const SharedFrame& frame : conn.m_out)
        nBytes += frame ? frame->size() : 0;
    const size_t nFrames = conn.m_out.size();
    conn.m_out.clear();
    if (!bKeepFront) {
        nBytes -= conn.m_nFrontOffset;
        conn.m_nFrontOffset = 0;
    }
    if (front)
        conn.m_out.push_back(std::move(front));
    if (nFrames > 0)
        CountDropped(nFrames, nBytes);
    conn.m_pShared->m_nQueuedBytes.fetch_sub(nBytes, std::memory_order_relaxed);
    m_queueBudget.Take(nBytes);
    m_memory.NoteReleased(nBytes);
}

// Keeps the count of the frame in progress in step with the reader after nBytes more were fed to
// it, starts the frame's deadline at its first byte and holds all connections to the budget.
// False when this connection was ended for the budget.
bool CIoThread::CountFrameBytes(Connection& conn, size_t nBytes)
{
    const size_t nOld = conn.m_nFrameBytes;
    conn.m_nFrameBytes = conn.m_reader.InFrame() ? nOld + nBytes : 0;
    if (nOld != conn.m_nFrameBytes) {
        conn.m_pShared->m_nIncompleteBytes.store(conn.m_nFrameBytes, std::memory_order_relaxed);
        if (nOld == 0) {
            conn.m_frameStart = m_now;
            conn.m_heldInFrame = Clock::duration::zero();
            NoteOwing(conn);
        }
    }
    return CountHeldBytes(conn);
}

// The budget counts what the frame in progress holds in memory, which may be more than what has
// arrived of it. False when this connection was ended for the budget.
bool CIoThread::CountHeldBytes(Connection& conn)
{
    const size_t nOld = conn.m_nHeldBytes;
    conn.m_nHeldBytes = conn.m_reader.InFrame() ? conn.m_reader.HeldBytes() : 0;
    if (nOld == conn.m_nHeldBytes)
        return true;
    m_budget.Change(nOld, conn.m_nHeldBytes);
    conn.m_pShared->m_nIncompleteHeldBytes.store(conn.m_nHeldBytes, std::memory_order_relaxed);
    if (conn.m_nHeldBytes > 0)
        m_incomplete.insert(&conn);
    else
        m_incomplete.erase(&conn);
    if (conn.m_nHeldBytes > nOld && m_budget.IsOver())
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
        if (!pOwn || pConn->m_nHeldBytes > pOwn->m_nHeldBytes)
            pOwn = pConn;
    }
    size_t nLargest = pOwn ? pOwn->m_nHeldBytes : 0;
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
                                  std::to_string(m_budget.MaxBytes()) + " bytes (it held " +
                                  std::to_string(conn.m_nHeldBytes) + ")";
    Fail(conn, CloseReason{CloseCause::IncompleteOverBudget, strReason},
         "connection " + std::to_string(conn.m_nKey) + ": " + strReason);
}

void CIoThread::PublishLargest()
{
    const Connection* pLargest = nullptr;
    for (const Connection* pConn : m_incomplete) {
        if (!pLargest || pConn->m_nHeldBytes > pLargest->m_nHeldBytes)
            pLargest = pConn;
    }
    CFrameBudget::Largest& published = m_budget.LargestOf(m_nIndex);
    published.m_nKey.store(pLargest ? pLargest->m_nKey : 0, std::memory_order_relaxed);
    published.m_nBytes.store(pLargest ? pLargest->m_nHeldBytes : 0, std::memory_order_relaxed);
}

int CIoThread::WaitMs() const
{
    // A thread that is behind looks again soon even when nothing happens: its sockets may all be
    // full by now (a viewer that stopped reading), and the others' input waits for it to say so.
    const int nBrake = m_deferred.empty() && !m_bBehind ? -1 : kBrakeRecheckMs;
    Clock::time_point due = m_heldBack.empty() ? m_nextCheck : std::min(m_nextCheck, m_heldBack.begin()->first);
    for (const Connection* pConn : m_finishing)
        due = std::min(due, FinishDue(*pConn));
    due = std::min(due, m_memory.NextTrim());
    if (due == Clock::time_point::max())
        return nBrake;
    const auto nMs = std::chrono::ceil<std::chrono::milliseconds>(due - m_now).count();
    const int nCheck = static_cast<int>(std::clamp<decltype(nMs)>(nMs, 0, 60000));
    return nBrake < 0 ? nCheck : std::min(nCheck, nBrake);
}

void CIoThread::CountDropped(uint64_t nFrames, uint64_t nBytes)
{
    Bump(m_nDroppedFrames, nFrames);
    Bump(m_nDroppedBytes, nBytes);
}

// A frame partly written that is dropped here is cut: the connection is reset instead of ended
// cleanly, so the peer cannot take what it holds for a whole stream.
void CIoThread::Close(Connection& conn)
{
    m_owing.erase(&conn);
    m_heldLogins.erase(&conn);
    EndHoldBack(conn);
    conn.m_gate.GiveBack(); // what it booked and never read is the others'
    if (conn.m_read == ReadState::Deferred)
        std::erase(m_deferred, &conn);
    if (conn.IsFinishing()) {
        std::erase(m_finishing, &conn);
        auto released = std::find_if(m_finishingReleased.begin(), m_finishingReleased.end(),
                                     [&](const auto& pConn) { return pConn.get() == &conn; });
        if (released != m_finishingReleased.end()) {
            m_released.push_back(std::move(*released));
            m_finishingReleased.erase(released);
        }
    }
    conn.m_read = ReadState::Open;
    if (!conn.IsOpen())
        return;
    if (conn.IsRegistered())
        ::epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, conn.m_nFd, nullptr);
    conn.m_nInterest = 0;
    if (conn.m_nFrontOffset > 0) {
        const linger reset{1, 0};
        ::setsockopt(conn.m_nFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    } else {
        ::shutdown(conn.m_nFd, SHUT_RDWR);
    }
    ::close(conn.m_nFd);
    conn.m_nFd = -1;
    DropQueue(conn, false);
    conn.m_held.clear();
    conn.m_held.shrink_to_fit();
    // The frame in progress goes, its memory and its share of the budget with it.
    m_budget.Change(conn.m_nHeldBytes, 0);
    conn.m_nHeldBytes = 0;
    conn.m_nFrameBytes = 0;
    conn.m_pShared->m_nIncompleteBytes.store(0, std::memory_order_relaxed);
    conn.m_pShared->m_nIncompleteHeldBytes.store(0, std::memory_order_relaxed);
    m_incomplete.erase(&conn);
    conn.m_reader = CFrameReader(conn.m_reader.MaxFrameBytes());
}

// Closes the connection and reports it; no reason for an ordinary close by the peer. A warning
// goes to the operator with the report.
void CIoThread::Fail(Connection& conn, std::optional<CloseReason> reason, std::string strWarning)
{
    Close(conn);
    IoEvent& event = m_events.emplace_back();
    event.m_kind = IoEvent::Kind::Closed;
    event.m_nKey = conn.m_nKey;
    event.m_reason = std::move(reason);
    event.m_strWarning = std::move(strWarning);
}

void CIoThread::FlushEvents()
{
    // Frames passed on first: a frame of the same connection handed to the core after them must
    // not overtake them, nor what the core does about a close that follows them.
    if (m_bForwards) {
        m_bForwards = false;
        for (size_t i = 0; i < m_forwards.size(); ++i)
            m_threads[i]->Post(m_forwards[i]);
    }
    if (m_events.empty())
        return;
    size_t nBytes = 0;
    for (const IoEvent& event : m_events)
        nBytes += IoBrake::kEventOverheadBytes + (event.m_frame ? event.m_frame->size() : 0);
    m_brake.m_nCoreBacklogBytes.fetch_add(nBytes, std::memory_order_relaxed);
    if (m_toCore.Append(m_events))
        m_coreWake.Signal();
}
