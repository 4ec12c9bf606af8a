/*
 * Serves one HTTP request per connection on the Qt event loop, with non-blocking sockets
 * throughout. OnAcceptable reads what has already come and finds the client a place, OnReadable
 * reads the rest, and Proceed refuses the request, answers it or queues it for OnPaceTurn. Answer
 * writes the reply text and OnWritable sends it, then drops the client. The client map, the
 * deadlines and the waiting queue all go by descriptor number, so Drop clears a number from all
 * three before closing it, as the kernel may give it to the next connection.
 */
#include "host/admin/AdminServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

namespace {

// How long accepting rests after running out of descriptors.
constexpr int kAcceptRetryMs = 100;

// Goes by errno as it stands, so callers ask before close() or another call can overwrite it.
std::string ErrorText()
{
    return std::strerror(errno);
}

// "ADDR:PORT" into a socket address; false when it is not one.
bool ParseTcpAddress(const std::string& strWhere, sockaddr_storage& address, socklen_t& nLength)
{
    // The last colon, since an IPv6 address has its own: "[::1]:9100" splits into "[::1]" and
    // "9100".
    const size_t nColon = strWhere.rfind(':');
    if (nColon == std::string::npos)
        return false;
    std::string strHost = strWhere.substr(0, nColon);
    const std::string strPort = strWhere.substr(nColon + 1);
    unsigned nPort = 0;
    const auto [pStop, ec] = std::from_chars(strPort.data(), strPort.data() + strPort.size(), nPort);
    // from_chars stops at the first character that is no digit, so it must have reached the end:
    // "80x", "-1", an empty port and 65536 are all refused.
    if (strPort.empty() || ec != std::errc() || pStop != strPort.data() + strPort.size() || nPort > 65535)
        return false;
    // inet_pton reads only numeric addresses and nothing here resolves names, so this one name is
    // mapped by hand, to IPv4 only.
    if (strHost == "localhost")
        strHost = "127.0.0.1";
    address = {};
    // "[]" is too short for this branch and then fails as an IPv4 address.
    if (strHost.size() > 2 && strHost.front() == '[' && strHost.back() == ']') {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(nPort));
        nLength = sizeof v6;
        return inet_pton(AF_INET6, strHost.substr(1, strHost.size() - 2).c_str(), &v6.sin6_addr) == 1;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(nPort));
    nLength = sizeof v4;
    return inet_pton(AF_INET, strHost.c_str(), &v4.sin_addr) == 1;
}

// Whether a process accepts connections on the socket file: a file whose listener is gone
// refuses them (ECONNREFUSED). A full backlog (EAGAIN) is a listener too.
bool SomethingAnswers(const sockaddr_un& local)
{
    // Non-blocking, so that a listener with a full backlog gives EAGAIN instead of holding up the
    // loop.
    const int nFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nFd < 0)
        return false;
    // errno is looked at before close(), which could change it.
    const bool bAnswers = ::connect(nFd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ||
                          errno == EAGAIN || errno == EINPROGRESS;
    ::close(nFd);
    return bAnswers;
}

// For HEAD only the body is left out: Content-Length still gives the size a GET would get.
std::string AnswerText(const AdminResponse& response, bool bHead)
{
    std::string strOut = "HTTP/1.1 " + std::to_string(response.m_nStatus) + ' ' + HttpReason(response.m_nStatus) +
                         "\r\nContent-Type: " + response.m_strContentType +
                         "\r\nContent-Length: " + std::to_string(response.m_strBody.size()) +
                         "\r\nCache-Control: no-store\r\n" + (response.m_nStatus == 405 ? "Allow: GET, HEAD\r\n" : "") +
                         "Connection: close\r\n\r\n";
    if (!bHead)
        strOut += response.m_strBody;
    return strOut;
}

} // namespace

// A status not listed still gets a phrase, so the status line is well formed whatever the handler
// returns.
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

// The head deadline is capped by that of the whole exchange: the defaults give 1000 and 5000 ms,
// but a total of 500 ms makes both 500. The timers are all single-shot; the code that needs
// another turn starts them again.
CAdminServer::CAdminServer(Handler handler, AdminLimits limits, std::vector<std::string> unpaced)
    : m_handler(std::move(handler)),
      m_limits(limits),
      m_deadlines(std::chrono::milliseconds(std::min(limits.m_nHeadDeadlineMs, limits.m_nDeadlineMs)),
                  std::chrono::milliseconds(limits.m_nDeadlineMs)),
      m_unpaced(std::move(unpaced)),
      m_pacer(limits.m_dPacedPerSecond, limits.m_dPacedBurst)
{
    m_deadlineTimer.setSingleShot(true);
    QObject::connect(&m_deadlineTimer, &QTimer::timeout, [this] { OnDeadline(); });
    m_paceTimer.setSingleShot(true);
    QObject::connect(&m_paceTimer, &QTimer::timeout, [this] { OnPaceTurn(); });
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
    // Listening again begins from the closed state: the earlier clients and listener are gone even
    // when the new address proves unusable.
    Close();
    sockaddr_storage address{};
    socklen_t nLength = 0;
    int nFamily = AF_UNIX;
    if (strWhere.rfind("unix:", 0) == 0) {
        const std::string strPath = strWhere.substr(5);
        auto& local = reinterpret_cast<sockaddr_un&>(address);
        // sun_path must also hold the terminating null, so with its 108 bytes on Linux the longest
        // path is 107.
        if (strPath.empty() || strPath.size() >= sizeof local.sun_path) {
            strError = "not a usable socket path: " + strPath;
            return false;
        }
        local.sun_family = AF_UNIX;
        std::memcpy(local.sun_path, strPath.c_str(), strPath.size() + 1);
        nLength = sizeof local;
        // A socket file left by a run that did not end cleanly is ours to replace; one that a
        // process still answers on (another daemon given the same path) or a file of any other
        // kind is not.
        struct stat status {};
        // lstat does not follow links: a symbolic link at the path is judged as itself and
        // refused, even if it points to a socket.
        if (::lstat(strPath.c_str(), &status) == 0) {
            if (!S_ISSOCK(status.st_mode)) {
                strError = strPath + " exists and is not a socket";
                return false;
            }
            if (SomethingAnswers(local)) {
                strError = "another process serves " + strPath;
                return false;
            }
            ::unlink(strPath.c_str());
        }
        m_strUnixPath = strPath;
    } else {
        if (!ParseTcpAddress(strWhere, address, nLength)) {
            strError = "not ADDR:PORT or unix:PATH: " + strWhere;
            return false;
        }
        // ParseTcpAddress has set the family, AF_INET or AF_INET6, through the matching view of
        // the same storage.
        nFamily = address.ss_family;
    }

    const int nFd = ::socket(nFamily, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nFd < 0) {
        strError = ErrorText();
        return false;
    }
    if (nFamily != AF_UNIX) {
        int nOne = 1;
        // Lets a restarted daemon bind its port while connections of the earlier run are still in
        // TIME_WAIT; it must be set before bind.
        if (::setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne) != 0) {
            strError = "setsockopt SO_REUSEADDR: " + ErrorText();
            ::close(nFd);
            return false;
        }
    }
    // The status names every peer and its address: the socket file is the owner's alone.
    const mode_t nOldMask = nFamily == AF_UNIX ? ::umask(0177) : 0;
    // bind creates the socket file with the mode the mask leaves, 0777 without 0177, which is
    // 0600. The mask belongs to the whole process, so it is put back right after.
    const bool bBound = ::bind(nFd, reinterpret_cast<sockaddr*>(&address), nLength) == 0;
    if (nFamily == AF_UNIX)
        ::umask(nOldMask);
    if (!bBound || ::listen(nFd, 16) != 0) {
        strError = ErrorText();
        ::close(nFd);
        m_strUnixPath.clear();
        return false;
    }
    if (nFamily == AF_UNIX) {
        struct stat made {};
        // Device and inode identify the file just made, which Close compares before it removes
        // anything at the path.
        if (::lstat(m_strUnixPath.c_str(), &made) == 0) {
            m_nUnixDevice = made.st_dev;
            m_nUnixInode = made.st_ino;
        }
    } else {
        // With port 0 the kernel picks the port, so the number Port() reports is read back from
        // the socket.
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
    // Drop erases the entry from the map, so the loop takes the first one each time rather than
    // holding an iterator.
    while (!m_clients.empty())
        Drop(m_clients.begin()->first);
    // Frees the dropped clients at once, without waiting for the timer, so Close must not be
    // called from inside a client's own notification.
    m_retired.clear();
    m_deadlineTimer.stop();
    m_paceTimer.stop();
    m_acceptRetry.stop();
    // The notifier goes before its descriptor is closed, so it never watches a number that is
    // closed or already reused.
    m_pAcceptNotifier.reset();
    if (m_nListenFd >= 0)
        ::close(m_nListenFd);
    m_nListenFd = -1;
    m_nPort = 0;
    // Only the file we made: if another took the path meanwhile, it is theirs.
    struct stat status {};
    if (!m_strUnixPath.empty() && ::lstat(m_strUnixPath.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) &&
        status.st_dev == m_nUnixDevice && status.st_ino == m_nUnixInode)
        ::unlink(m_strUnixPath.c_str());
    m_strUnixPath.clear();
    m_nUnixDevice = 0;
    m_nUnixInode = 0;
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
            // Any other error, such as EAGAIN once the backlog is empty, just ends this round; the
            // notifier fires again when a connection waits.
            return;
        }
        auto pClient = std::make_unique<Client>(m_limits.m_nMaxRequestBytes);
        pClient->m_nFd = nFd;
        // A probe's request is usually here with its connection: read now, it never waits behind
        // the clients that hold the places.
        if (!Receive(*pClient)) {
            ::close(nFd);
            continue;
        }
        if (m_clients.size() >= m_limits.m_nMaxClients) {
            // Every place taken: an unpaced request that came whole is answered without one (its
            // answer is small and goes out at once) ...
            if (AnswerWithoutPlace(*pClient))
                continue;
            // ... else the client that has had longest to send its request and still has not gives
            // way, or the one that has waited longest for its turn. When all are being answered or
            // have only just come, the newcomer is closed.
            std::optional<int> yielding = m_deadlines.ToGiveWay();
            if (!yielding && !m_waiting.empty())
                yielding = m_waiting.front();
            if (!yielding) {
                ::close(nFd);
                continue;
            }
            // Frees one place before the newcomer takes it, so the map never grows past
            // m_nMaxClients.
            Drop(*yielding);
        }
        pClient->m_pRead = std::make_unique<QSocketNotifier>(nFd, QSocketNotifier::Read);
        QObject::connect(pClient->m_pRead.get(), &QSocketNotifier::activated, pClient->m_pRead.get(),
                         [this, nFd] { OnReadable(nFd); });
        pClient->m_pWrite = std::make_unique<QSocketNotifier>(nFd, QSocketNotifier::Write);
        // A socket with room in its buffer counts as writable, so an enabled notifier would fire
        // over and over; OnWritable enables it only when a send could not finish.
        pClient->m_pWrite->setEnabled(false);
        QObject::connect(pClient->m_pWrite.get(), &QSocketNotifier::activated, pClient->m_pWrite.get(),
                         [this, nFd] { OnWritable(nFd); });
        // Taken before the pointer moves into the map; the object itself stays where it is.
        Client& client = *pClient;
        const bool bSpoke = pClient->m_request.BytesReceived() > 0;
        m_clients[nFd] = std::move(pClient);
        m_deadlines.Add(nFd, CAdminDeadlines::Clock::now());
        if (bSpoke)
            m_deadlines.Spoke(nFd);
        ArmDeadline();
        // The bytes read above will not make the socket readable again, so a request that is
        // already whole must be acted on here.
        Proceed(client);
    }
}

// On true the descriptor has been closed here; on false nothing was sent and the caller still has
// to place or close the client.
bool CAdminServer::AnswerWithoutPlace(Client& client)
{
    const CHttpRequest& request = client.m_request;
    if (request.GetState() != CHttpRequest::State::Complete ||
        (request.Method() != "GET" && request.Method() != "HEAD") ||
        std::find(m_unpaced.begin(), m_unpaced.end(), request.Path()) == m_unpaced.end())
        return false;
    const std::string strOut = AnswerText(m_handler(request.Path()), request.Method() == "HEAD");
    // Into an empty socket buffer a small answer goes whole; what does not is lost with the client.
    [[maybe_unused]] const ssize_t nSent =
        ::send(client.m_nFd, strOut.data(), strOut.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(client.m_nFd, SHUT_RDWR);
    ::close(client.m_nFd);
    return true;
}

void CAdminServer::ArmDeadline()
{
    const auto next = m_deadlines.NextDue();
    if (!next) {
        m_deadlineTimer.stop();
        return;
    }
    // Rounded up, because a timer set for 0 ms with 0.4 ms left would fire before anything is due.
    // A deadline already past gives 0, not a negative wait.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - CAdminDeadlines::Clock::now());
    m_deadlineTimer.start(static_cast<int>(std::max<int64_t>(0, wait.count())));
}

void CAdminServer::OnDeadline()
{
    // A client whose whole exchange is late is dropped without a word, while one late only with
    // its request is told so with a 408.
    const CAdminDeadlines::Late late = m_deadlines.TakeLate(CAdminDeadlines::Clock::now());
    for (const int nFd : late.m_exchange)
        Drop(nFd);
    for (const int nFd : late.m_head) {
        if (const auto found = m_clients.find(nFd); found != m_clients.end())
            Answer(*found->second, {408, "text/plain; charset=utf-8", "request not complete in time\n"}, false);
    }
    // One timer serves all clients, so it is set again for the earliest deadline among those that
    // remain.
    ArmDeadline();
}

bool CAdminServer::Receive(Client& client)
{
    char buffer[4096];
    // Reads until the request is decided or the socket is empty; once it is decided, nothing more
    // is taken from the client.
    while (client.m_request.GetState() == CHttpRequest::State::NeedMore) {
        const ssize_t nRead = ::recv(client.m_nFd, buffer, sizeof buffer, 0);
        if (nRead < 0 && errno == EINTR)
            continue;
        // Nothing more for now: the client is kept, and its read notifier tells when more comes.
        if (nRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // Zero means the peer has closed its sending side, so an unfinished request can no longer
        // be completed.
        if (nRead <= 0)
            return false;
        client.m_request.Feed({buffer, static_cast<size_t>(nRead)});
    }
    return true;
}

void CAdminServer::OnReadable(int nFd)
{
    auto found = m_clients.find(nFd);
    if (found == m_clients.end())
        return;
    if (!Receive(*found->second)) {
        Drop(nFd);
        return;
    }
    if (found->second->m_request.BytesReceived() > 0)
        m_deadlines.Spoke(nFd);
    Proceed(*found->second);
}

void CAdminServer::Proceed(Client& client)
{
    const int nFd = client.m_nFd;
    switch (client.m_request.GetState()) {
    case CHttpRequest::State::NeedMore:
        // The client keeps its place, and the next bytes lead back here through OnReadable.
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
    const bool bUnpaced = std::find(m_unpaced.begin(), m_unpaced.end(), client.m_request.Path()) != m_unpaced.end();
    // A newcomer may take a turn only while nobody waits; otherwise it would overtake the requests
    // already queued.
    if (bUnpaced || (m_waiting.empty() && m_pacer.Take(CAdminDeadlines::Clock::now()))) {
        Respond(client);
        return;
    }
    // Its turn comes; meanwhile nothing more is read from it, and it counts as a finished request.
    client.m_pRead->setEnabled(false);
    m_deadlines.HeadDone(nFd);
    m_waiting.push_back(nFd);
    // With no timer running, no turn is planned. The pacer has usually just refused, so this call
    // as a rule only starts the timer for the next turn.
    if (!m_paceTimer.isActive())
        OnPaceTurn();
}

void CAdminServer::Respond(Client& client)
{
    Answer(client, m_handler(client.m_request.Path()), client.m_request.Method() == "HEAD");
}

void CAdminServer::OnPaceTurn()
{
    while (!m_waiting.empty()) {
        const auto now = CAdminDeadlines::Clock::now();
        if (!m_pacer.Take(now)) {
            // Rounded up and at least 1 ms, so that a tiny wait cannot make the timer fire again
            // and again before the turn has come.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(m_pacer.NextTurn(now) - now);
            m_paceTimer.start(static_cast<int>(std::max<int64_t>(1, wait.count())));
            return;
        }
        const int nFd = m_waiting.front();
        // Removed before it is answered, as a finished answer drops the client and Drop searches
        // this same queue.
        m_waiting.pop_front();
        if (const auto found = m_clients.find(nFd); found != m_clients.end())
            Respond(*found->second);
    }
}

// The client may be out of the map when this returns, since a reply sent whole drops it at once.
// Callers do nothing more with it.
void CAdminServer::Answer(Client& client, const AdminResponse& response, bool bHead)
{
    m_deadlines.HeadDone(client.m_nFd);
    client.m_pRead->setEnabled(false);
    client.m_strOut = AnswerText(response, bHead);
    // Most answers go whole into the socket's buffer at once, and the place is free again before
    // the next newcomer comes.
    OnWritable(client.m_nFd);
}

void CAdminServer::OnWritable(int nFd)
{
    auto found = m_clients.find(nFd);
    if (found == m_clients.end())
        return;
    Client& client = *found->second;
    while (client.m_nSent < client.m_strOut.size()) {
        // MSG_NOSIGNAL makes a send to a peer that has gone fail with EPIPE; the SIGPIPE raised
        // otherwise would by default end the process.
        const ssize_t nSent =
            ::send(nFd, client.m_strOut.data() + client.m_nSent, client.m_strOut.size() - client.m_nSent, MSG_NOSIGNAL);
        if (nSent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            client.m_pWrite->setEnabled(true); // the rest when the client takes it, within the deadline
            return;
        }
        if (nSent < 0 && errno == EINTR)
            continue;
        if (nSent <= 0)
            break;
        // The offset lasts between calls: if 6000 of 10000 bytes go now, the next call starts at
        // byte 6000.
        client.m_nSent += static_cast<size_t>(nSent);
    }
    // Reached when everything is sent, and also when sending failed, as there is nobody left to
    // answer.
    Drop(nFd);
}

void CAdminServer::Drop(int nFd)
{
    // A number no longer in the map is ignored, so dropping a client twice does no harm.
    auto found = m_clients.find(nFd);
    if (found == m_clients.end())
        return;
    std::unique_ptr<Client> pClient = std::move(found->second);
    m_clients.erase(found);
    // Both notifiers are switched off before the close below, so neither goes on watching a number
    // that the next accept may return.
    pClient->m_pRead->setEnabled(false);
    pClient->m_pWrite->setEnabled(false);
    m_deadlines.Remove(nFd);
    if (const auto waiting = std::find(m_waiting.begin(), m_waiting.end(), nFd); waiting != m_waiting.end())
        m_waiting.erase(waiting);
    ::shutdown(nFd, SHUT_RDWR);
    ::close(nFd);
    // This may be running inside a signal of the client's own notifier, which must outlive it; the
    // zero timer frees the client once the loop runs again.
    m_retired.push_back(std::move(pClient));
    m_releaseRetired.start(0);
}
