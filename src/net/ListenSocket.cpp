#include "net/ListenSocket.h"

#include "net/TCPSocket.h"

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
    Close();
    int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nFd < 0) {
        strError = std::strerror(errno);
        return false;
    }
    // Lets Start bind again right after Stop while old connections linger in TIME_WAIT; on Linux
    // it still refuses a port that another socket is listening on.
    int nOne = 1;
    setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(nPort);
    socklen_t nLength = sizeof address;
    if (::bind(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(nFd, m_limits.m_nListenBacklog) != 0 ||
        ::getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        strError = std::strerror(errno);
        ::close(nFd);
        return false;
    }
    m_nFd = nFd;
    m_nPort = ntohs(address.sin_port);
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
