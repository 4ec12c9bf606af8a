/*
 * Relays bytes both ways between accepted clients and the upstream port, on one thread built
 * around poll. The connection pairs belong to that thread alone: callers only set flags under
 * m_mutex and, where it matters, write to a pipe that ends the poll early. Each round copies the
 * flags at its start and acts on the copies, so no lock is held during socket work. Start comes
 * before the other calls.
 */
#include "TcpCut.h"

#include "support/FreePort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

// The thread is joined before the listener and the pipe are closed, since Run polls both; Run
// closes the pairs itself on its way out. Without a successful Start there is no thread to join,
// and descriptors still at -1 are passed over.
CTcpCut::~CTcpCut()
{
    {
        std::lock_guard lock(m_mutex);
        m_bStop = true;
    }
    Wake();
    if (m_thread.joinable())
        m_thread.join();
    for (int nFd : {m_nListenFd, m_wakePipe[0], m_wakePipe[1]})
        if (nFd >= 0)
            ::close(nFd);
}

// On failure, whatever was opened so far is left to the destructor. The thread starts last, when
// the descriptors it uses are set.
bool CTcpCut::Start()
{
    // Non-blocking on both ends: Run drains the pipe until a read fails, and Wake must not hang on
    // a full one.
    if (::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    m_nListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_nListenFd < 0)
        return false;
    // The port stays zero, so the system picks a free one and getsockname tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof address;
    if (::bind(m_nListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_nListenFd, 16) != 0 ||
        ::getsockname(m_nListenFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
        return false;
    m_nPort = ntohs(address.sin_port);
    m_thread = std::thread([this] { Run(); });
    return true;
}

void CTcpCut::Wake()
{
    if (m_wakePipe[1] >= 0) {
        const char c = 0;
        // The byte's value means nothing. If the pipe is full the write fails, but then poll has a
        // reason to return anyway.
        [[maybe_unused]] const ssize_t n = ::write(m_wakePipe[1], &c, 1);
    }
}

// Does not wait for the connections to close: the thread does that at the start of its next round.
void CTcpCut::Cut()
{
    {
        std::lock_guard lock(m_mutex);
        m_bCut = true;
    }
    Wake();
}

// No wake here: the change is seen when the current poll ends, within 100 ms if nothing else
// happens. A client accepted in that round is still closed.
void CTcpCut::Restore()
{
    std::lock_guard lock(m_mutex);
    m_bCut = false;
}

void CTcpCut::Pause()
{
    std::unique_lock lock(m_mutex);
    m_bPaused = true;
    // A round that began before may still forward; the one after it sees the pause.
    const uint64_t nUntil = m_nRounds + 2;
    lock.unlock();
    Wake();
    lock.lock();
    m_roundDone.wait(lock, [&] { return m_nRounds >= nUntil || m_bStop; });
}

void CTcpCut::Resume()
{
    {
        std::lock_guard lock(m_mutex);
        m_bPaused = false;
    }
    Wake();
}

void CTcpCut::Run()
{
    // Pairs of (client, upstream) descriptors.
    std::vector<std::array<int, 2>> pairs;
    auto closePair = [](std::array<int, 2>& pair) {
        ::close(pair[0]);
        ::close(pair[1]);
    };
    for (;;) {
        bool bCut = false;
        bool bPaused = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_bStop)
                break;
            bCut = m_bCut;
            bPaused = m_bPaused;
            ++m_nRounds;
        }
        m_roundDone.notify_all();
        if (bCut) {
            for (auto& pair : pairs)
                closePair(pair);
            pairs.clear();
        }
        // Paused: nothing is read, so everything waits in the sockets.
        const short nEvents = bPaused ? 0 : POLLIN;
        // Slot 0 is the listener, slot 1 the pipe, and pair n has slots 2 + 2n and 3 + 2n: pair 1
        // is at 4 and 5.
        std::vector<pollfd> fds{{m_nListenFd, nEvents, 0}, {m_wakePipe[0], POLLIN, 0}};
        for (const auto& pair : pairs) {
            fds.push_back({pair[0], nEvents, 0});
            fds.push_back({pair[1], nEvents, 0});
        }
        // After a failed poll, such as one a signal interrupted, revents tell nothing, so the
        // round starts over.
        if (::poll(fds.data(), fds.size(), 100) < 0)
            continue;
        if (fds[1].revents != 0) {
            char buffer[64];
            while (::read(m_wakePipe[0], buffer, sizeof buffer) > 0) {}
        }
        for (size_t n = 0; n < pairs.size();) {
            bool bClosed = false;
            for (int nSide = 0; nSide < 2 && !bClosed; ++nSide) {
                const pollfd& fd = fds[2 + 2 * n + nSide];
                if (fd.revents == 0)
                    continue;
                char buffer[65536];
                // A read of zero is the peer's end of stream. It closes both sides at once, so a
                // half-closed connection is not kept; a short send ends the pair too.
                const ssize_t nRead = ::read(fd.fd, buffer, sizeof buffer);
                // Small writes on loopback to a peer that reads: a blocking write is bounded here.
                if (nRead <= 0 ||
                    ::send(pairs[n][1 - nSide], buffer, static_cast<size_t>(nRead), MSG_NOSIGNAL) != nRead)
                    bClosed = true;
            }
            if (bClosed) {
                closePair(pairs[n]);
                pairs.erase(pairs.begin() + static_cast<long>(n));
                // The two slots go together with the pair, so the index rule still holds for the
                // pairs behind it, and n stays where it is to look at the one that moved up.
                fds.erase(fds.begin() + static_cast<long>(2 + 2 * n), fds.begin() + static_cast<long>(4 + 2 * n));
            } else {
                ++n;
            }
        }
        // Only now: the pairs above are the ones fds was made for.
        if (fds[0].revents & POLLIN) {
            const int nClient = ::accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (nClient >= 0) {
                // While cut, a client is accepted only to be closed, so it sees a connection that
                // ends and not one left hanging.
                const int nUpstream = bCut ? -1 : ConnectToLoopback(m_nUpstreamPort);
                if (nUpstream < 0)
                    ::close(nClient);
                else
                    pairs.push_back({nClient, nUpstream});
            }
        }
    }
    for (auto& pair : pairs)
        closePair(pair);
}
