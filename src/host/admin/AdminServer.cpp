#include "host/admin/AdminServer.h"

#include "host/admin/AdminAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

// How long accepting rests after running out of descriptors.
constexpr int kAcceptRetryMs = 100;

std::string ErrorText()
{
    return std::strerror(errno);
}

} // namespace

const char* HttpReason(int nStatus)
{
    switch (nStatus) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 431:
        return "Request Header Fields Too Large";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

CAdminServer::CAdminServer(Handler handler, AdminLimits limits) : m_handler(std::move(handler)), m_limits(limits)
{
    m_releaseRetired.setSingleShot(true);
    QObject::connect(&m_releaseRetired, &QTimer::timeout, [this] { m_retired.clear(); });
    m_acceptRetry.setSingleShot(true);
    QObject::connect(&m_acceptRetry, &QTimer::timeout, [this] {
        if (m_pAcceptNotifier)
            m_pAcceptNotifier->setEnabled(true);
    });
}

CAdminServer::~CAdminServer()
{
    Close();
}

bool CAdminServer::Listen(const std::string& strWhere, std::string& strError)
{
    Close();
    const std::optional<AdminAddress> where = ParseAdminAddress(strWhere, strError);
    if (!where)
        return false;
    const sockaddr_storage& address = where->m_address;
    const socklen_t nLength = where->m_nLength;
    const int nFamily = address.ss_family;
    if (where->m_bUnix) {
        const std::string& strPath = where->m_strPath;
        // A socket file left by a run that did not end cleanly is ours to replace; a file of any
        // other kind is not.
        struct stat status {};
        if (::lstat(strPath.c_str(), &status) == 0) {
            if (!S_ISSOCK(status.st_mode)) {
                strError = strPath + " exists and is not a socket";
                return false;
            }
            ::unlink(strPath.c_str());
        }
        m_strUnixPath = strPath;
    }

    const int nFd = ::socket(nFamily, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nFd < 0) {
        strError = ErrorText();
        return false;
    }
    if (nFamily != AF_UNIX) {
        int nOne = 1;
        if (::setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne) != 0) {
            strError = "setsockopt SO_REUSEADDR: " + ErrorText();
            ::close(nFd);
            return false;
        }
    }
    // The status names every peer and its address: the socket file is the owner's alone.
    const mode_t nOldMask = nFamily == AF_UNIX ? ::umask(0177) : 0;
    const bool bBound = ::bind(nFd, reinterpret_cast<const sockaddr*>(&address), nLength) == 0;
    if (nFamily == AF_UNIX)
        ::umask(nOldMask);
    if (!bBound || ::listen(nFd, 16) != 0) {
        strError = ErrorText();
        ::close(nFd);
        m_strUnixPath.clear();
        return false;
    }
    if (nFamily != AF_UNIX) {
        sockaddr_storage bound{};
        socklen_t nBound = sizeof bound;
        if (::getsockname(nFd, reinterpret_cast<sockaddr*>(&bound), &nBound) == 0)
            m_nPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                                        : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    }
    m_nListenFd = nFd;
    m_pAcceptNotifier = std::make_unique<QSocketNotifier>(m_nListenFd, QSocketNotifier::Read);
    QObject::connect(m_pAcceptNotifier.get(), &QSocketNotifier::activated, m_pAcceptNotifier.get(),
                     [this] { OnAcceptable(); });
    return true;
}

void CAdminServer::Close()
{
    while (!m_clients.empty())
        Drop(m_clients.begin()->first);
    m_retired.clear();
    m_acceptRetry.stop();
    m_pAcceptNotifier.reset();
    if (m_nListenFd >= 0)
        ::close(m_nListenFd);
    m_nListenFd = -1;
    m_nPort = 0;
    if (!m_strUnixPath.empty())
        ::unlink(m_strUnixPath.c_str());
    m_strUnixPath.clear();
}

void CAdminServer::OnAcceptable()
{
    // A few per wake-up: the relay's own connections are served between them.
    for (int i = 0; i < 16; ++i) {
        const int nFd = ::accept4(m_nListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (nFd < 0) {
            // Out of descriptors or kernel memory: the client stays in the backlog, and looking
            // again at once would only spin while the cause lasts.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                m_pAcceptNotifier->setEnabled(false);
                m_acceptRetry.start(kAcceptRetryMs);
            }
            return;
        }
        if (m_clients.size() >= m_limits.m_nMaxClients) {
            ::close(nFd);
            continue;
        }
        auto pClient = std::make_unique<Client>(m_limits.m_nMaxRequestBytes);
        pClient->m_nFd = nFd;
        pClient->m_pRead = std::make_unique<QSocketNotifier>(nFd, QSocketNotifier::Read);
        QObject::connect(pClient->m_pRead.get(), &QSocketNotifier::activated, pClient->m_pRead.get(),
                         [this, nFd] { OnReadable(nFd); });
        pClient->m_pWrite = std::make_unique<QSocketNotifier>(nFd, QSocketNotifier::Write);
        pClient->m_pWrite->setEnabled(false);
        QObject::connect(pClient->m_pWrite.get(), &QSocketNotifier::activated, pClient->m_pWrite.get(),
                         [this, nFd] { OnWritable(nFd); });
        pClient->m_pDeadline = std::make_unique<QTimer>();
        pClient->m_pDeadline->setSingleShot(true);
        QObject::connect(pClient->m_pDeadline.get(), &QTimer::timeout, pClient->m_pDeadline.get(),
                         [this, nFd] { Drop(nFd); });
        pClient->m_pDeadline->start(m_limits.m_nDeadlineMs);
        m_clients[nFd] = std::move(pClient);
    }
}

void CAdminServer::OnReadable(int nFd)
{
    auto found = m_clients.find(nFd);
    if (found == m_clients.end())
        return;
    Client& client = *found->second;
    char buffer[4096];
    const ssize_t nRead = ::recv(nFd, buffer, sizeof buffer, 0);
    if (nRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (nRead <= 0) {
        Drop(nFd);
        return;
    }
    switch (client.m_request.Feed({buffer, static_cast<size_t>(nRead)})) {
    case CHttpRequest::State::NeedMore:
        return;
    case CHttpRequest::State::TooLarge:
        Answer(client, {431, "text/plain; charset=utf-8", "request too large\n"}, false);
        return;
    case CHttpRequest::State::Malformed:
        Answer(client, {400, "text/plain; charset=utf-8", "bad request\n"}, false);
        return;
    case CHttpRequest::State::Complete:
        break;
    }
    const std::string& strMethod = client.m_request.Method();
    if (strMethod != "GET" && strMethod != "HEAD") {
        Answer(client, {405, "text/plain; charset=utf-8", "only GET and HEAD\n"}, false);
        return;
    }
    Answer(client, m_handler(client.m_request.Path()), strMethod == "HEAD");
}

void CAdminServer::Answer(Client& client, const AdminResponse& response, bool bHead)
{
    client.m_pRead->setEnabled(false);
    client.m_strOut = "HTTP/1.1 " + std::to_string(response.m_nStatus) + ' ' + HttpReason(response.m_nStatus) +
                      "\r\nContent-Type: " + response.m_strContentType +
                      "\r\nContent-Length: " + std::to_string(response.m_strBody.size()) +
                      "\r\nCache-Control: no-store\r\n" + (response.m_nStatus == 405 ? "Allow: GET, HEAD\r\n" : "") +
                      "Connection: close\r\n\r\n";
    if (!bHead)
        client.m_strOut += response.m_strBody;
    client.m_pWrite->setEnabled(true);
}

void CAdminServer::OnWritable(int nFd)
{
    auto found = m_clients.find(nFd);
    if (found == m_clients.end())
        return;
    Client& client = *found->second;
    while (client.m_nSent < client.m_strOut.size()) {
        const ssize_t nSent =
            ::send(nFd, client.m_strOut.data() + client.m_nSent, client.m_strOut.size() - client.m_nSent, MSG_NOSIGNAL);
        if (nSent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return; // the rest when the client takes it, within the deadline
        if (nSent < 0 && errno == EINTR)
            continue;
        if (nSent <= 0)
            break;
        client.m_nSent += static_cast<size_t>(nSent);
    }
    Drop(nFd);
}

void CAdminServer::Drop(int nFd)
{
    auto found = m_clients.find(nFd);
    if (found == m_clients.end())
        return;
    std::unique_ptr<Client> pClient = std::move(found->second);
    m_clients.erase(found);
    pClient->m_pRead->setEnabled(false);
    pClient->m_pWrite->setEnabled(false);
    pClient->m_pDeadline->stop();
    ::shutdown(nFd, SHUT_RDWR);
    ::close(nFd);
    m_retired.push_back(std::move(pClient));
    m_releaseRetired.start(0);
}
