#include "net/TCPSocket.h"

#include "net/NetLog.h"
#include "net/SocketOptions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// What one read wakeup may take before the loop serves the other sockets. Everything read is
// forwarded within the same pass, so this also bounds how long one pass of a fan-out takes, and
// with it the latency every other peer sees (256 KiB: about a quarter of the loaded round trip of
// 1 MiB, for a few per cent of bulk throughput).
constexpr size_t kReadBudgetBytes = 256u * 1024;
// Prefixes, small frames and the start of large ones land here and are copied into their frame;
// the rest of a large body is received straight into place.
constexpr size_t kStagingBytes = 64u * 1024;
// Queued frames handed to the kernel in one sendmsg.
constexpr size_t kMaxWriteFrames = 64;

std::string ErrorText(int nError)
{
    return std::strerror(nError);
}

} // namespace

CTCPSocket::CTCPSocket(int nFd, ConnectionKey nKey, CRelayEvents& events, const NetLimits& limits,
                       std::shared_ptr<CFrameBudget> pBudget)
    : m_nFd(nFd), m_nKey(nKey), m_events(events), m_limits(limits),
      m_reader(limits.m_nLoginMaxFrameBytes), m_staging(kStagingBytes), m_pBudget(std::move(pBudget))
{
    SetUpPeerSocket(m_nFd, m_limits);
    if (m_pBudget)
        m_pBudget->Register(this);

    m_pReadNotifier = std::make_unique<QSocketNotifier>(m_nFd, QSocketNotifier::Read);
    QObject::connect(m_pReadNotifier.get(), &QSocketNotifier::activated, m_pReadNotifier.get(),
                     [this] { OnReadable(); });
    m_pWriteNotifier = std::make_unique<QSocketNotifier>(m_nFd, QSocketNotifier::Write);
    m_pWriteNotifier->setEnabled(false);
    QObject::connect(m_pWriteNotifier.get(), &QSocketNotifier::activated, m_pWriteNotifier.get(),
                     [this] { OnWritable(); });
    m_pIoTimer = std::make_unique<QTimer>();
    m_pIoTimer->setSingleShot(true);
    QObject::connect(m_pIoTimer.get(), &QTimer::timeout, m_pIoTimer.get(), [this] { OnIoCheck(); });
    m_pFrameTimer = std::make_unique<QTimer>();
    m_pFrameTimer->setSingleShot(true);
    QObject::connect(m_pFrameTimer.get(), &QTimer::timeout, m_pFrameTimer.get(), [this] { OnFrameCheck(); });
}

CTCPSocket::~CTCPSocket()
{
    if (m_nFd >= 0)
        ::close(m_nFd);
    if (m_pBudget) {
        m_pBudget->Change(m_nFrameBytes, 0);
        m_pBudget->Unregister(this);
    }
}

void CTCPSocket::SendFrame(const SharedFrame& frame)
{
    if (m_nFd < 0 || !frame || frame->empty())
        return;
    if (m_outQueue.empty())
        m_lastWrite = Clock::now();
    m_outQueue.push_back(frame);
    m_nQueuedBytes += frame->size();
    // Nothing is written here: the write notifier sends the whole queue on the loop's next pass,
    // so the frames one pass queues for a peer (a fan-out of small messages, say) go out in one
    // sendmsg instead of one system call, and one wake-up of the peer, each.
    // Reported later: the core is in the middle of something (often a walk over its peers) and
    // expects no departure inside SendFrame.
    if (m_nQueuedBytes > m_limits.m_nMaxQueueBytes) {
        FailLater("output queue over limit");
        return;
    }
    UpdateWriteInterest();
    ArmIoCheck();
}

SharedFrame CTCPSocket::TakeFrame()
{
    return std::move(m_pReceived);
}

void CTCPSocket::End()
{
    m_bFailPending = false;
    ShutDownAndClose();
}

std::string CTCPSocket::GetLocalAddress() const
{
    if (m_nFd < 0)
        return {};
    sockaddr_in address{};
    socklen_t nLength = sizeof address;
    if (getsockname(m_nFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0 ||
        address.sin_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
        return {};
    return text;
}

uint16_t CTCPSocket::GetRemotePort() const
{
    sockaddr_storage address{};
    socklen_t nLength = sizeof address;
    if (m_nFd < 0 || getpeername(m_nFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
        return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

std::string CTCPSocket::GetRemoteAddress() const
{
    if (m_nFd < 0)
        return {};
    sockaddr_storage address{};
    socklen_t nLength = sizeof address;
    if (getpeername(m_nFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    const void* pAddress = nullptr;
    int nFamily = address.ss_family;
    if (nFamily == AF_INET) {
        pAddress = &reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    } else if (nFamily == AF_INET6) {
        const in6_addr& address6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        pAddress = &address6;
        // One host is one source whichever way it came in.
        if (IN6_IS_ADDR_V4MAPPED(&address6)) {
            pAddress = address6.s6_addr + 12;
            nFamily = AF_INET;
        }
    } else {
        return {};
    }
    if (!inet_ntop(nFamily, pAddress, text, sizeof text))
        return {};
    return text;
}

void CTCPSocket::SetMaxFrameBytes(uint32_t nMaxFrameBytes)
{
    m_reader.SetMaxFrameBytes(nMaxFrameBytes);
}

void CTCPSocket::OnReadable()
{
    size_t nBudget = kReadBudgetBytes;
    while (m_nFd >= 0 && nBudget > 0) {
        // The rest of the body being filled goes straight into the frame; whatever follows it
        // (the next prefix, small frames) spills into the staging buffer.
        std::span<uint8_t> body = m_reader.BodySpace();
        size_t nBody = std::min(body.size(), nBudget);
        iovec parts[2];
        int nParts = 0;
        if (nBody > 0)
            parts[nParts++] = {body.data(), nBody};
        parts[nParts++] = {m_staging.data(), m_staging.size()};
        size_t nAsked = nBody + m_staging.size();

        ssize_t nRead = readv(m_nFd, parts, nParts);
        if (nRead < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            Fail(ErrorText(errno).c_str());
            return;
        }
        if (nRead == 0) {
            // The peer closed, perhaps in the middle of a frame: nothing more can come, so the
            // connection ends now.
            Fail(nullptr);
            return;
        }
        m_lastRead = Clock::now();
        size_t nGot = static_cast<size_t>(nRead);
        nBudget -= std::min(nGot, nBudget);

        size_t nInBody = std::min(nGot, nBody);
        if (nInBody > 0) {
            SharedFrame frame = m_reader.CommitBody(nInBody);
            if (!CountFrameBytes(nInBody))
                return;
            if (frame && !DeliverFrame(std::move(frame)))
                return;
        }
        if (nGot > nInBody && !FeedStaged(nGot - nInBody))
            return;
        // A short read means the socket is drained; asking again would only return EAGAIN.
        if (nGot < nAsked)
            break;
    }
    if (m_nFd >= 0)
        ArmIoCheck();
}

// Hands one frame to the core. False when the socket is gone or closed afterwards, so the caller
// must stop at once.
bool CTCPSocket::DeliverFrame(SharedFrame frame)
{
    std::weak_ptr<int> lifetime = m_pLifetime;
    m_pReceived = std::move(frame);
    m_events.OnMessage(m_nKey);
    return !lifetime.expired() && m_nFd >= 0;
}

// Feeds the first nBytes of the staging buffer to the reader, one frame at a time, so that what
// the core decides about one frame (a new size limit, ending the connection) applies to the next.
bool CTCPSocket::FeedStaged(size_t nBytes)
{
    size_t nDone = 0;
    while (nDone < nBytes) {
        SharedFrame frame;
        size_t nTaken = m_reader.Feed(std::span<const uint8_t>(m_staging.data() + nDone, nBytes - nDone), frame);
        nDone += nTaken;
        if (m_reader.Failed()) {
            Fail("frame over size limit");
            return false;
        }
        if (!CountFrameBytes(nTaken))
            return false;
        if (frame) {
            if (!DeliverFrame(std::move(frame)))
                return false;
        } else if (nTaken == 0) {
            break;
        }
    }
    return true;
}

void CTCPSocket::OnWritable()
{
    if (m_nFd < 0)
        return;
    if (int nError = WriteQueued()) {
        Fail(ErrorText(nError).c_str());
        return;
    }
    UpdateWriteInterest();
}

// Writes queued frames until the queue is empty or the kernel buffer is full. Returns 0, or the
// error that ends the connection.
int CTCPSocket::WriteQueued()
{
    while (!m_outQueue.empty()) {
        iovec parts[kMaxWriteFrames];
        size_t nParts = 0;
        size_t nAsked = 0;
        for (const SharedFrame& frame : m_outQueue) {
            if (nParts == kMaxWriteFrames)
                break;
            size_t nSkip = nParts == 0 ? m_nFrontOffset : 0;
            // The kernel only reads through iov_base; the frame itself stays const.
            parts[nParts].iov_base = const_cast<uint8_t*>(frame->data() + nSkip);
            parts[nParts].iov_len = frame->size() - nSkip;
            nAsked += parts[nParts].iov_len;
            ++nParts;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = nParts;
        // MSG_NOSIGNAL: a peer that has gone away gives EPIPE here instead of killing the process.
        ssize_t nWritten = sendmsg(m_nFd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (nWritten < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            return errno;
        }
        m_lastWrite = Clock::now();
        size_t nLeft = static_cast<size_t>(nWritten);
        m_nQueuedBytes -= nLeft;
        while (nLeft > 0) {
            size_t nFront = m_outQueue.front()->size() - m_nFrontOffset;
            if (nLeft < nFront) {
                m_nFrontOffset += nLeft;
                break;
            }
            nLeft -= nFront;
            m_outQueue.pop_front();
            m_nFrontOffset = 0;
        }
        if (static_cast<size_t>(nWritten) < nAsked)
            return 0;
    }
    return 0;
}

void CTCPSocket::UpdateWriteInterest()
{
    bool bWant = m_nFd >= 0 && !m_outQueue.empty();
    if (m_pWriteNotifier->isEnabled() != bWant)
        m_pWriteNotifier->setEnabled(bWant);
}

// The timer runs only while the peer owes progress; it checks the time of the last progress
// instead of being restarted for every read and write.
void CTCPSocket::ArmIoCheck()
{
    if (m_limits.m_nIoTimeoutMs <= 0 || m_pIoTimer->isActive())
        return;
    if (m_outQueue.empty() && !m_reader.InFrame())
        return;
    m_pIoTimer->start(m_limits.m_nIoTimeoutMs);
}

void CTCPSocket::OnIoCheck()
{
    if (m_nFd < 0)
        return;
    const Clock::time_point now = Clock::now();
    const Clock::duration timeout = std::chrono::milliseconds(m_limits.m_nIoTimeoutMs);
    Clock::duration untilNext = timeout;
    bool bWaiting = false;
    auto check = [&](Clock::time_point lastProgress) {
        Clock::duration idle = now - lastProgress;
        if (idle >= timeout)
            return false;
        untilNext = std::min(untilNext, timeout - idle);
        bWaiting = true;
        return true;
    };
    if ((!m_outQueue.empty() && !check(m_lastWrite)) || (m_reader.InFrame() && !check(m_lastRead))) {
        Fail("I/O timeout");
        return;
    }
    if (bWaiting) {
        auto nMs = std::chrono::ceil<std::chrono::milliseconds>(untilNext).count();
        m_pIoTimer->start(static_cast<int>(std::max<decltype(nMs)>(nMs, 1)));
    }
}

void CTCPSocket::ShutDownAndClose()
{
    if (m_nFd < 0)
        return;
    m_pReadNotifier->setEnabled(false);
    m_pWriteNotifier->setEnabled(false);
    m_pIoTimer->stop();
    ::shutdown(m_nFd, SHUT_RDWR);
    ::close(m_nFd);
    m_nFd = -1;
    m_outQueue.clear();
    m_nFrontOffset = 0;
    m_nQueuedBytes = 0;
    m_pOpenTicket.reset();
    ReleaseFrame();
}

// Drops the frame in progress, its memory and its share of the budget with it.
void CTCPSocket::ReleaseFrame()
{
    if (m_pBudget)
        m_pBudget->Change(m_nFrameBytes, 0);
    m_nFrameBytes = 0;
    m_pFrameTimer->stop();
    m_reader = CFrameReader(m_reader.MaxFrameBytes());
}

// Keeps the count of the frame in progress in step with the reader after nBytes more were fed to
// it, starts the frame's deadline at its first byte and holds all connections to the budget.
// False when this connection was ended for the budget.
bool CTCPSocket::CountFrameBytes(size_t nBytes)
{
    const size_t nOld = m_nFrameBytes;
    m_nFrameBytes = m_reader.InFrame() ? nOld + nBytes : 0;
    if (nOld == 0 && m_nFrameBytes > 0) {
        m_frameStart = Clock::now();
        if (m_limits.m_nFrameDeadlineMs > 0)
            m_pFrameTimer->start(m_limits.m_nFrameDeadlineMs);
    } else if (nOld > 0 && m_nFrameBytes == 0) {
        m_pFrameTimer->stop();
    }
    if (!m_pBudget)
        return true;
    m_pBudget->Change(nOld, m_nFrameBytes);
    if (m_nFrameBytes > nOld && m_pBudget->IsOver())
        EndLargestOverBudget();
    return m_nFd >= 0;
}

// Ends connections, largest incomplete frame first, until the budget holds again. Each one's
// frame is freed at once; its departure is reported from the event loop, because the one ended
// may be any connection, this one in the middle of its read included.
void CTCPSocket::EndLargestOverBudget()
{
    while (m_pBudget->IsOver()) {
        CTCPSocket* pLargest = m_pBudget->Largest();
        if (!pLargest)
            break;
        const std::string strReason = "incomplete frame of " + std::to_string(pLargest->m_nFrameBytes) +
                                      " bytes ended: incomplete frames of all peers over " +
                                      std::to_string(m_pBudget->MaxBytes()) + " bytes";
        NetWarning("connection " + std::to_string(pLargest->m_nKey) + ": " + strReason);
        pLargest->FailLater(strReason);
    }
}

// A frame in progress must be complete by its deadline, or still be arriving at the minimum rate
// on average since its first byte; while it is, the check comes back when that average would
// fall below the rate.
void CTCPSocket::OnFrameCheck()
{
    if (m_nFd < 0 || m_nFrameBytes == 0)
        return;
    using std::chrono::milliseconds;
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - m_frameStart);
    const milliseconds deadline(m_limits.m_nFrameDeadlineMs);
    milliseconds wait = deadline - elapsed;
    if (elapsed >= deadline) {
        const uint64_t nRate = m_limits.m_nMinFrameBytesPerS;
        // When the bytes so far would have been due at the minimum rate.
        const milliseconds earned(nRate == 0 ? 0 : static_cast<int64_t>(uint64_t{m_nFrameBytes} * 1000 / nRate));
        if (earned <= elapsed) {
            Fail(("frame not completed in time: " + std::to_string(m_nFrameBytes) + " bytes in " +
                  std::to_string(elapsed.count()) + " ms").c_str());
            return;
        }
        wait = earned - elapsed;
    }
    m_pFrameTimer->start(static_cast<int>(std::clamp<int64_t>(wait.count(), 1, INT_MAX)));
}

// Closes the connection and reports it. The core may destroy this object during OnClosed, so
// nothing of it is touched after the call.
void CTCPSocket::Fail(const char* pszReason)
{
    ShutDownAndClose();
    std::string strReason = pszReason ? pszReason : "";
    CRelayEvents& events = m_events;
    events.OnClosed(m_nKey, pszReason ? strReason.c_str() : nullptr);
}

// For failures found inside a call from the core: the connection closes now (freeing its queue),
// the departure is reported from the event loop once the core's call has returned.
void CTCPSocket::FailLater(const std::string& strReason)
{
    if (m_nFd < 0)
        return;
    ShutDownAndClose();
    m_bFailPending = true;
    m_strPendingReason = strReason;
    QTimer::singleShot(0, m_pIoTimer.get(), [this] {
        if (!m_bFailPending)
            return;
        m_bFailPending = false;
        std::string strReason = std::move(m_strPendingReason);
        CRelayEvents& events = m_events;
        events.OnClosed(m_nKey, strReason.c_str());
    });
}
