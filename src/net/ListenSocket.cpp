#include "net/ListenSocket.h"

#include "net/TCPSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

CListenSocket::CListenSocket(CRelayEvents& events, NetLimits limits) : m_events(events), m_limits(limits)
{
}

CListenSocket::~CListenSocket()
{
    if (m_nFd >= 0)
        ::close(m_nFd);
}

bool CListenSocket::Listen(uint16_t nPort, std::string& strError)
{
    return Listen("0.0.0.0", nPort, strError);
}

bool CListenSocket::Listen(const std::string& strHost, uint16_t nPort, std::string& strError)
{
    Close();
    sockaddr_storage address{};
    socklen_t nLength = 0;
    if (auto& address4 = reinterpret_cast<sockaddr_in&>(address); inet_pton(AF_INET, strHost.c_str(), &address4.sin_addr) == 1) {
        address4.sin_family = AF_INET;
        address4.sin_port = htons(nPort);
        nLength = sizeof address4;
    } else if (auto& address6 = reinterpret_cast<sockaddr_in6&>(address);
               inet_pton(AF_INET6, strHost.c_str(), &address6.sin6_addr) == 1) {
        address6.sin6_family = AF_INET6;
        address6.sin6_port = htons(nPort);
        nLength = sizeof address6;
    } else {
        strError = "not a numeric IPv4 or IPv6 address: " + strHost;
        return false;
    }
    int nFd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nFd < 0) {
        strError = std::strerror(errno);
        return false;
    }
    // Lets Start bind again right after Stop while old connections linger in TIME_WAIT; on Linux
    // it still refuses a port that another socket is listening on.
    int nOne = 1;
    if (setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne) != 0 ||
        (address.ss_family == AF_INET6 && setsockopt(nFd, IPPROTO_IPV6, IPV6_V6ONLY, &nOne, sizeof nOne) != 0) ||
        ::bind(nFd, reinterpret_cast<sockaddr*>(&address), nLength) != 0 ||
        ::listen(nFd, m_limits.m_nListenBacklog) != 0 ||
        ::getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        strError = std::strerror(errno);
        ::close(nFd);
        return false;
    }
    m_nFd = nFd;
    m_nPort = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                                                  : reinterpret_cast<sockaddr_in&>(address).sin_port);
    m_bPaused = false;
    m_pNotifier = std::make_unique<QSocketNotifier>(m_nFd, QSocketNotifier::Read);
    QObject::connect(m_pNotifier.get(), &QSocketNotifier::activated, m_pNotifier.get(),
                     [this] { m_events.OnAcceptReady(); });
    return true;
}

void CListenSocket::Close()
{
    if (m_nFd < 0)
        return;
    // The notifier object stays until the next Listen or destruction: Close may run inside its
    // own notification.
    m_pNotifier->setEnabled(false);
    ::close(m_nFd);
    m_nFd = -1;
    m_nPort = 0;
    m_bPaused = false;
}

void CListenSocket::PauseAccepting()
{
    if (m_nFd < 0)
        return;
    m_bPaused = true;
    m_pNotifier->setEnabled(false);
}

void CListenSocket::ResumeAccepting()
{
    if (m_nFd < 0)
        return;
    m_bPaused = false;
    m_pNotifier->setEnabled(true);
}

std::unique_ptr<CPeerLink> CListenSocket::Accept(ConnectionKey nKey)
{
    if (m_nFd < 0)
        return nullptr;
    int nFd;
    do {
        nFd = ::accept4(m_nFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (nFd < 0 && errno == EINTR);
    if (nFd < 0)
        return nullptr;
    return std::make_unique<CTCPSocket>(nFd, nKey, m_events, m_limits);
}
