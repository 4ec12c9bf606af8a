/*
 * Forwards bytes between a kernel-chosen loopback port and a target port, using one accepting
 * thread and two pump threads for each carried connection. The constructor starts Accept, which
 * dials the target for each incoming socket and records both descriptors under the mutex that Cut
 * also takes. Recorded descriptors are shut down while pumps may be using them, and closed in the
 * destructor once the threads have been joined.
 */
#include "LinkProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int ConnectLoopback(uint16_t nPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(nPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

} // namespace

CLinkProxy::CLinkProxy(uint16_t nTargetPort) : m_nTargetPort(nTargetPort)
{
    m_nListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof address;
    if (m_nListenFd < 0 || bind(m_nListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_nListenFd, 16) != 0 || getsockname(m_nListenFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
        return;
    // Binding to port 0 let the kernel choose, so the number is read back. After a failed setup
    // Port() stays 0 and no thread runs.
    m_nPort = ntohs(address.sin_port);
    m_acceptThread = std::thread([this] { Accept(); });
}

CLinkProxy::~CLinkProxy()
{
    m_bStopping = true;
    if (m_nListenFd >= 0)
        shutdown(m_nListenFd, SHUT_RDWR);
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    // Accept has ended, so m_threads can't grow; this unblocks the pumps for the joins below.
    Cut();
    for (std::thread& thread : m_threads)
        thread.join();
    for (int fd : m_fds)
        close(fd);
    if (m_nListenFd >= 0)
        close(m_nListenFd);
}

void CLinkProxy::Cut()
{
    std::lock_guard lock(m_mutex);
    // Shutdown wakes a blocked read but keeps the number reserved, so no pump can touch a reused
    // descriptor.
    for (int fd : m_fds)
        shutdown(fd, SHUT_RDWR);
}

void CLinkProxy::Accept()
{
    while (!m_bStopping) {
        const int nIn = accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (nIn < 0)
            return; // shut down
        const int nOut = ConnectLoopback(m_nTargetPort);
        if (nOut < 0) {
            close(nIn);
            continue;
        }
        std::lock_guard lock(m_mutex);
        m_fds.push_back(nIn);
        m_fds.push_back(nOut);
        m_threads.emplace_back([this, nIn, nOut] { Pump(nIn, nOut); });
        m_threads.emplace_back([this, nIn, nOut] { Pump(nOut, nIn); });
    }
}

// One direction; the end of either side ends both, as a cut cable would.
void CLinkProxy::Pump(int nFrom, int nTo)
{
    char buffer[65536];
    for (;;) {
        const ssize_t nRead = read(nFrom, buffer, sizeof buffer);
        if (nRead <= 0)
            break;
        ssize_t nDone = 0;
        while (nDone < nRead) {
            // A stream send may take part of the buffer, hence the loop; MSG_NOSIGNAL turns a
            // broken pipe into an error instead of SIGPIPE.
            const ssize_t nWritten = send(nTo, buffer + nDone, static_cast<size_t>(nRead - nDone), MSG_NOSIGNAL);
            if (nWritten <= 0)
                break;
            nDone += nWritten;
        }
        if (nDone < nRead)
            break;
    }
    shutdown(nFrom, SHUT_RDWR);
    shutdown(nTo, SHUT_RDWR);
}
