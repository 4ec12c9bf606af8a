#include "SourceClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

CSourceClient::~CSourceClient()
{
    Close();
}

bool CSourceClient::Connect(const std::string& strSource, uint16_t nPort, int nTimeoutMs)
{
    Close();
    // Non-blocking only when there is a time limit, so that connect returns at once and poll can
    // do the waiting.
    m_nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nTimeoutMs >= 0 ? SOCK_NONBLOCK : 0), 0);
    if (m_nFd < 0)
        return false;
    // The port stays zero, which lets the system choose a free one at bind while the address is
    // fixed.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(nPort);
    if (inet_pton(AF_INET, strSource.c_str(), &source.sin_addr) != 1 ||
        inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr) != 1 ||
        ::bind(m_nFd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        Close();
        return false;
    }
    if (::connect(m_nFd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) == 0)
        return true;
    if (nTimeoutMs < 0 || errno != EINPROGRESS) {
        Close();
        return false;
    }
    // A full backlog drops the SYN and the kernel tries again after a second, then three more.
    pollfd connecting{m_nFd, POLLOUT, 0};
    int nReady;
    do {
        nReady = ::poll(&connecting, 1, nTimeoutMs);
    } while (nReady < 0 && errno == EINTR);
    // A socket also polls as ready when the connection failed; SO_ERROR tells a refusal from a
    // success.
    int nError = 0;
    socklen_t nLength = sizeof nError;
    if (nReady <= 0 || ::getsockopt(m_nFd, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0 || nError != 0) {
        Close();
        return false;
    }
    // Back to blocking, so Send behaves the same whether or not Connect had a time limit.
    const int nFlags = ::fcntl(m_nFd, F_GETFL);
    ::fcntl(m_nFd, F_SETFL, nFlags & ~O_NONBLOCK);
    return true;
}

CSourceClient::FirstWord CSourceClient::WaitForFirstWord(int nTimeoutMs)
{
    if (m_nFd < 0)
        return FirstWord::NotConnected;
    pollfd waiting{m_nFd, POLLIN, 0};
    int nReady;
    do {
        nReady = ::poll(&waiting, 1, nTimeoutMs);
    } while (nReady < 0 && errno == EINTR);
    if (nReady <= 0)
        return FirstWord::Silent;
    char byte;
    const ssize_t nRead = ::recv(m_nFd, &byte, 1, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed unheard. A greeting loses its first byte here.
    return nRead > 0 ? FirstWord::Greeted : FirstWord::ClosedUnheard;
}

bool CSourceClient::Send(const void* pData, size_t nBytes)
{
    if (m_nFd < 0)
        return false;
    ssize_t nSent;
    do {
        // Without MSG_NOSIGNAL, writing to a connection the relay has closed would raise SIGPIPE
        // and end the test program.
        nSent = ::send(m_nFd, pData, nBytes, MSG_NOSIGNAL);
    } while (nSent < 0 && errno == EINTR);
    return nSent == static_cast<ssize_t>(nBytes);
}

void CSourceClient::Close()
{
    if (m_nFd >= 0)
        ::close(m_nFd);
    // Makes a second Close, such as the destructor's, do nothing.
    m_nFd = -1;
}

const char* FirstWordName(CSourceClient::FirstWord word)
{
    switch (word) {
    case CSourceClient::FirstWord::Greeted:
        return "greeted";
    case CSourceClient::FirstWord::ClosedUnheard:
        return "closed unheard";
    case CSourceClient::FirstWord::Silent:
        return "silent";
    case CSourceClient::FirstWord::NotConnected:
        return "not connected";
    }
    return "?";
}

CSourceClient::FirstWord FirstWordFrom(const std::string& strSource, uint16_t nPort, int nTimeoutMs)
{
    CSourceClient client;
    if (!client.Connect(strSource, nPort))
        return CSourceClient::FirstWord::NotConnected;
    return client.WaitForFirstWord(nTimeoutMs);
}
