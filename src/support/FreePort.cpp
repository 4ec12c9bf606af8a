#include "support/FreePort.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Binds a socket to the port on every local address; -1 when that fails. With SO_REUSEADDR, as a
// listening relay sets it, so that connections in TIME_WAIT do not count as a busy port.
int BindAny(uint16_t nPort, uint16_t& nBound)
{
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nFd < 0)
        return -1;
    const int nOne = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(nPort);
    socklen_t nLength = sizeof address;
    if (::setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne) != 0 ||
        ::bind(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        ::close(nFd);
        return -1;
    }
    nBound = ntohs(address.sin_port);
    return nFd;
}

} // namespace

uint16_t FindFreePort()
{
    // A machine whose ephemeral range starts at 1024 or lower could hand out a port the relay
    // refuses; a few more tries find one above it.
    constexpr uint16_t kLowestRelayPort = 1025;
    constexpr int kTries = 20;
    for (int nTry = 0; nTry < kTries; ++nTry) {
        uint16_t nPort = 0;
        const int nFd = BindAny(0, nPort);
        if (nFd < 0)
            return 0;
        ::close(nFd);
        if (nPort >= kLowestRelayPort)
            return nPort;
    }
    return 0;
}

bool PortIsFree(uint16_t nPort)
{
    uint16_t nBound = 0;
    const int nFd = BindAny(nPort, nBound);
    if (nFd < 0)
        return false;
    ::close(nFd);
    return true;
}

CPortHolder::CPortHolder()
{
    m_nFd = BindAny(0, m_nPort);
    if (m_nFd >= 0 && ::listen(m_nFd, 1) != 0) {
        ::close(m_nFd);
        m_nFd = -1;
        m_nPort = 0;
    }
}

CPortHolder::~CPortHolder()
{
    if (m_nFd >= 0)
        ::close(m_nFd);
}

int ConnectToLoopback(uint16_t nPort)
{
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nFd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(nPort);
    if (::connect(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(nFd);
        return -1;
    }
    return nFd;
}
