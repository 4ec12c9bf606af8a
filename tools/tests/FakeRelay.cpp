/*
 * Plays one scripted connection on a background thread: the constructor binds and listens, and
 * Serve accepts, greets and echoes until the script, the peer, a failure or the stop flag ends it.
 * The port is known before the thread starts, so a test can connect as soon as the constructor
 * returns. While the thread runs, m_bStop and m_nFramesEchoed are the members that change, and
 * both are atomic.
 */
#include "FakeRelay.h"

#include "wire/Cipher.h"
#include "wire/Codec.h"
#include "wire/FrameReader.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Long enough for any test step, short enough that a broken test ends.
constexpr int kIdleLimitMs = 10000;
// Also about the longest the destructor's join is held up by a wait in progress.
constexpr int kPollSliceMs = 50;

// Waits in slices so that the destructor's stop request is seen; false on stop or idle limit.
bool WaitReadable(int nFd, const std::atomic<bool>& bStop)
{
    // Gives up after 200 slices of 50 ms. An interrupted poll counts as a full slice, so signals
    // can only shorten the limit.
    for (int nWaited = 0; nWaited < kIdleLimitMs && !bStop.load(); nWaited += kPollSliceMs) {
        pollfd entry{nFd, POLLIN, 0};
        const int nReady = ::poll(&entry, 1, kPollSliceMs);
        if (nReady > 0)
            return true;
        if (nReady < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// A length of 0 succeeds without a send, which lets an empty m_afterWelcome pass.
bool SendAll(int nFd, const uint8_t* pData, size_t nLength)
{
    while (nLength > 0) {
        const ssize_t nSent = ::send(nFd, pData, nLength, MSG_NOSIGNAL);
        if (nSent < 0 && errno == EINTR)
            continue;
        if (nSent <= 0)
            return false;
        pData += nSent;
        nLength -= static_cast<size_t>(nSent);
    }
    return true;
}

} // namespace

CFakeRelay::CFakeRelay(FakeRelayScript script) : m_script(std::move(script))
{
    m_nListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below, so tests
    // running side by side do not collide.
    address.sin_port = 0;
    socklen_t nSize = sizeof address;
    if (m_nListenFd < 0 || ::bind(m_nListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_nListenFd, 1) != 0 || ::getsockname(m_nListenFd, reinterpret_cast<sockaddr*>(&address), &nSize) != 0)
        return; // Port() stays 0 and the test's connect fails
    m_nPort = ntohs(address.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

CFakeRelay::~CFakeRelay()
{
    // The order matters: the flag ends the thread's waits, the join lets Serve finish, and only
    // then is the listening socket it uses closed.
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_nListenFd >= 0)
        ::close(m_nListenFd);
}

void CFakeRelay::Serve()
{
    if (!WaitReadable(m_nListenFd, m_bStop))
        return;
    const int nFd = ::accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (nFd < 0)
        return;

    CCipher cipher;
    // The number goes in as its low and high 32-bit halves: 0x1FFFFFFFF becomes 0xFFFFFFFF and 1.
    const CPacket welcome(static_cast<uint32_t>(m_script.m_nConnection),
                          static_cast<uint32_t>(m_script.m_nConnection >> 32));
    const SharedFrame greeting = EncodeFrame(welcome, cipher);
    bool bOpen = greeting && SendAll(nFd, greeting->First().data(), greeting->size()) &&
                 SendAll(nFd, m_script.m_afterWelcome.data(), m_script.m_afterWelcome.size());

    // The largest limit a u32 can hold, so that large frames are echoed and not refused for their
    // size.
    CFrameReader reader(0xFFFFFFFFu);
    std::vector<uint8_t> buffer(64 * 1024);
    // The count starts at 0, so a limit of 0 closes right after the greeting, and -1 is not
    // reached by counting up.
    while (bOpen && m_script.m_nCloseAfterFrames != m_nFramesEchoed.load() && WaitReadable(nFd, m_bStop)) {
        const ssize_t nRead = ::recv(nFd, buffer.data(), buffer.size(), 0);
        if (nRead <= 0)
            break; // the peer ended its side (or failed): close ours
        std::span<const uint8_t> rest(buffer.data(), static_cast<size_t>(nRead));
        while (!rest.empty() && bOpen) {
            SharedFrame frame;
            const size_t nTaken = reader.Feed(rest, frame);
            rest = rest.subspan(nTaken);
            // No frame and no bytes taken means no progress, and the inner loop would otherwise
            // spin on the same bytes.
            if (!frame && nTaken == 0)
                break;
            if (!frame)
                continue;
            const std::vector<uint8_t> bytes = frame->Bytes();
            bOpen = SendAll(nFd, bytes.data(), bytes.size());
            // Frames that arrived in the same read after the last one wanted are dropped unechoed;
            // the outer condition then ends the loop.
            if (++m_nFramesEchoed == m_script.m_nCloseAfterFrames)
                break;
        }
    }
    if (m_script.m_bResetOnClose) {
        // Lingering for zero seconds makes close drop unsent data and send a reset.
        const linger reset{1, 0};
        ::setsockopt(nFd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(nFd);
}
