/*
 * Measures how fast a plain socat process passes the relay benchmark's frames from one sender to
 * one receiver. Setup builds the chain from both ends: a listening socket for socat to connect to,
 * then socat, then the receiver's connection, which makes socat connect on to the sender's side.
 * Start runs one thread that writes the same encoded frame repeatedly and one that reads and
 * checks it. Stop joins the sender, lets the reader catch up with the final count, and only
 * afterwards closes the sockets and ends socat.
 */
#include "ForwarderBaseline.h"

#include "ChildCpus.h"
#include "support/FreePort.h"
#include "testpeer/PeerMessages.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kSetupTimeoutMs = 5000;
constexpr int kSendTimeoutMs = 10000;
constexpr int kReadWaitMs = 50;
constexpr const char* kServerName = "bench";

// A listening socket on 127.0.0.1 and a port the kernel picks; -1 on failure.
int ListenOnLoopback(uint16_t& nPort)
{
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nFd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof address;
    // The port in the address is still 0, which makes bind choose one; getsockname then writes the
    // chosen number back into the same structure. One pending connection is enough, since only
    // socat is expected.
    if (::bind(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(nFd, 1) != 0 ||
        ::getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        ::close(nFd);
        return -1;
    }
    nPort = ntohs(address.sin_port);
    return nFd;
}

// Writes all of the bytes to a non-blocking socket, as the test peer's own sending does.
bool SendAll(int nFd, const uint8_t* pData, size_t nLength)
{
    // The limit covers the whole buffer, not each wait, so a receiver that trickles cannot stretch
    // it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
    while (nLength > 0) {
        // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE would end
        // the process.
        const ssize_t nSent = ::send(nFd, pData, nLength, MSG_NOSIGNAL);
        // A send may take only part: if 40,000 of 65,600 bytes go out, the loop carries on with
        // the remaining 25,600.
        if (nSent > 0) {
            pData += nSent;
            nLength -= static_cast<size_t>(nSent);
            continue;
        }
        if (nSent < 0 && errno == EINTR)
            continue;
        // The socket buffer is full, so wait until there is room or the time is up. The next send,
        // not poll's result, decides how it goes on.
        if (nSent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto nLeft =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (nLeft <= 0)
                return false;
            pollfd entry{nFd, POLLOUT, 0};
            ::poll(&entry, 1, static_cast<int>(nLeft));
            continue;
        }
        // Part of the buffer may already be written here, which leaves the stream inside a frame;
        // SendLoop therefore gives up at the first failure.
        return false;
    }
    return true;
}

} // namespace

CForwarderBaseline::~CForwarderBaseline()
{
    Stop(0);
    if (m_nSenderFd >= 0)
        ::close(m_nSenderFd);
    if (m_nListenFd >= 0)
        ::close(m_nListenFd);
}

bool CForwarderBaseline::Setup(const std::string& strSocat, size_t nBufferBytes, size_t nDataBytes,
                               std::string& strError, bool bPin)
{
    // socat listens where the receiver connects, and on that connection connects on to the
    // sender's listening socket; bytes then flow from the sender through socat to the receiver.
    uint16_t nSenderPort = 0;
    // Must come before socat starts, because the port goes on its command line.
    m_nListenFd = ListenOnLoopback(nSenderPort);
    const uint16_t nSocatPort = FindFreePort();
    if (m_nListenFd < 0 || nSocatPort == 0) {
        strError = "no loopback port for the forwarder";
        return false;
    }
    // Without the fork option socat accepts a single connection, so the receiver's first
    // successful connect has to be the one that is kept.
    const std::vector<std::string> argv = {
        strSocat,
        "-b",
        std::to_string(nBufferBytes),
        "TCP-LISTEN:" + std::to_string(nSocatPort) + ",reuseaddr,bind=127.0.0.1",
        "TCP:127.0.0.1:" + std::to_string(nSenderPort),
    };
    ChildOptions options;
    options.m_strStderrPath = "/dev/null";
    options.m_cpus = ChildCpuList(bPin);
    if (!m_process.Start(argv, options, strError))
        return false;

    m_pReceiver = std::make_unique<CTestPeer>();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSetupTimeoutMs);
    // socat needs a moment before it listens; a refused connect leaves nothing behind.
    while (!m_pReceiver->Connect("127.0.0.1", nSocatPort, 500)) {
        // A socat that has already exited ends the wait at once instead of using up the five
        // seconds.
        if (std::chrono::steady_clock::now() >= deadline || !m_process.IsRunning()) {
            strError = "socat did not listen";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The listening socket is blocking, so accept alone could hang for good if socat never
    // connected; poll puts a limit on it.
    pollfd entry{m_nListenFd, POLLIN, 0};
    if (::poll(&entry, 1, kSetupTimeoutMs) != 1) {
        strError = "socat did not connect on";
        return false;
    }
    // SendAll relies on a non-blocking socket: a blocking one would wait inside send, past its
    // deadline.
    m_nSenderFd = ::accept4(m_nListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (m_nSenderFd < 0) {
        strError = std::string("accept: ") + std::strerror(errno);
        return false;
    }
    // With Nagle's algorithm on, the short tail of a frame could be held back until earlier bytes
    // are acknowledged.
    const int nOn = 1;
    ::setsockopt(m_nSenderFd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);

    // The message is built by the same calls as in CFanOut::Setup, so equal sizes can be compared.
    // The receiver encodes it because the sending end is a bare socket without a peer.
    std::vector<uint8_t> data = PatternBytes(nDataBytes, static_cast<uint32_t>(nDataBytes));
    SharedFrame frame = m_pReceiver->EncodeFrame(MakeServerData(kServerName, data, "frame"));
    if (!frame) {
        strError = "the data message could not be encoded";
        return false;
    }
    m_check = CDeliveryCheck(frame, kServerName, std::move(data));
    return true;
}

void CForwarderBaseline::Start()
{
    m_reader = std::thread([this] { ReadLoop(); });
    m_sender = std::thread([this] { SendLoop(); });
}

void CForwarderBaseline::SendLoop()
{
    // Paced as a server of the relay's load is (CFanOut): frame n at start + n * frame bytes / rate,
    // at once while behind.
    using Clock = std::chrono::steady_clock;
    const Frame& frame = *m_check.Sent();
    const auto start = Clock::now();
    // The pace is read once, as the thread begins, and it is not atomic; that is why SetPace
    // belongs before Start.
    const double dSecondsPerFrame = m_dBytesPerSecond > 0 ? static_cast<double>(frame.size()) / m_dBytesPerSecond : 0;
    while (!m_bStopSender.load(std::memory_order_relaxed)) {
        if (dSecondsPerFrame > 0) {
            // With 2,000-byte frames at 1,000,000 bytes per second a frame is due every 2 ms, so
            // frame 500 at 1 s. The 20 ms slices below keep a stop request from waiting long.
            const auto due =
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            dSecondsPerFrame * static_cast<double>(m_nSent.load(std::memory_order_relaxed))));
            while (Clock::now() < due && !m_bStopSender.load(std::memory_order_relaxed))
                std::this_thread::sleep_until(std::min(due, Clock::now() + std::chrono::milliseconds(20)));
            if (m_bStopSender.load(std::memory_order_relaxed))
                break;
        }
        if (!SendAll(m_nSenderFd, frame.First().data(), frame.First().size())) { // one piece, as encoded
            m_bSendFailed = true;
            return;
        }
        m_nSent.fetch_add(1, std::memory_order_relaxed);
    }
}

void CForwarderBaseline::ReadLoop()
{
    while (!m_bStopReader.load(std::memory_order_relaxed)) {
        // The final count is valid only once m_bDraining is set, so the flag is tested first.
        if (m_bDraining.load() && m_counters.m_nFrames.load() >= m_nFinalSent.load())
            return;
        const SharedFrame frame = m_pReceiver->ReceiveFrame(kReadWaitMs);
        if (!frame) {
            // Anything but a timeout means no more frames will come; those still missing then show
            // up in Lost.
            if (m_pReceiver->LastWait() != WaitResult::TimedOut)
                return;
            continue;
        }
        m_check.Count(frame, *m_pReceiver, m_counters);
    }
}

ForwarderSnapshot CForwarderBaseline::Snapshot() const
{
    return {std::chrono::steady_clock::now(), m_counters.m_nFrames.load(std::memory_order_relaxed),
            m_counters.m_nBytes.load(std::memory_order_relaxed)};
}

void CForwarderBaseline::Stop(int nDrainMs)
{
    m_bStopSender = true;
    if (m_sender.joinable())
        m_sender.join();
    m_nFinalSent = m_nSent.load();
    m_bDraining = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nDrainMs);
    // When Start was never called the reader is not joinable and there is nothing to wait for.
    while (m_reader.joinable() && m_counters.m_nFrames.load() < m_nFinalSent.load() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    m_bStopReader = true;
    if (m_reader.joinable())
        m_reader.join();
    // Both threads are joined by now, so neither can be using the descriptor. Setting it to -1
    // keeps the destructor's second Stop from closing a number that may have been reused.
    if (m_nSenderFd >= 0) {
        ::close(m_nSenderFd);
        m_nSenderFd = -1;
    }
    if (m_pReceiver)
        m_pReceiver->Close();
    m_process.Stop();
}

uint64_t CForwarderBaseline::Lost() const
{
    // Before Stop the final count is 0, so the result is 0 as well. The test guards the unsigned
    // subtraction.
    const uint64_t nGot = m_counters.m_nFrames.load();
    return nGot < m_nFinalSent.load() ? m_nFinalSent.load() - nGot : 0;
}
