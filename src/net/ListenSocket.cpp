#include "net/ListenSocket.h"

#include "net/IoHub.h"
#include "net/NetLog.h"
#include "net/SocketOptions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// While the process or the system is out of descriptors every accept fails at once and the
// connection stays in the backlog, so trying again without a pause spins the processor until a
// descriptor frees. Ten tries a second cost nothing and take a freed descriptor soon enough.
constexpr int kDescriptorPauseMs = 100;
// Refused connections closed in one wake-up before the loop serves everything else; the notifier
// reports the rest on its next pass.
constexpr int kMaxRefusalsPerWake = 64;

} // namespace

CListenSocket::CListenSocket(CRelayEvents& events, CIoHub& hub)
    : m_events(events),
      m_hub(hub),
      m_limits(hub.Limits()),
      m_pDescriptorTimer(std::make_unique<QTimer>()),
      m_headers([this](int nFd, const IpAddress& own,
                       const std::optional<sockaddr_storage>& source) { OnHeaderRead(nFd, own, source); },
                m_refusalLog)
{
    m_pDescriptorTimer->setSingleShot(true);
    QObject::connect(m_pDescriptorTimer.get(), &QTimer::timeout, m_pDescriptorTimer.get(),
                     [this] { UpdateNotifier(); });
}

CListenSocket::~CListenSocket()
{
    for (const Proxied& proxied : m_proxied)
        ::close(proxied.m_nFd);
    if (m_nScreenedFd >= 0)
        ::close(m_nScreenedFd);
    if (m_nFd >= 0)
        ::close(m_nFd);
}

void CListenSocket::SetAcceptPolicy(CAcceptPolicy* pPolicy, CRateLimitedLog::Sink refusalLog)
{
    m_pPolicy = pPolicy;
    m_refusalLog.SetSink(std::move(refusalLog));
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
    if (auto& address4 = reinterpret_cast<sockaddr_in&>(address);
        inet_pton(AF_INET, strHost.c_str(), &address4.sin_addr) == 1) {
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
    if (!SetIntSocketOption(nFd, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR") ||
        (address.ss_family == AF_INET6 && !SetIntSocketOption(nFd, IPPROTO_IPV6, IPV6_V6ONLY, 1, "IPV6_V6ONLY")) ||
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
    QObject::connect(m_pNotifier.get(), &QSocketNotifier::activated, m_pNotifier.get(), [this] { OnReadable(); });
    return true;
}

void CListenSocket::Close()
{
    if (m_nFd < 0)
        return;
    // The notifier object stays until the next Listen or destruction: Close may run inside its
    // own notification.
    m_pNotifier->setEnabled(false);
    m_pDescriptorTimer->stop();
    ::close(m_nFd);
    m_nFd = -1;
    m_nPort = 0;
    m_bPaused = false;
    if (m_nScreenedFd >= 0)
        ::close(m_nScreenedFd);
    m_nScreenedFd = -1;
    m_pScreenedTicket.reset();
    m_headers.Clear();
    for (const Proxied& proxied : m_proxied)
        ::close(proxied.m_nFd);
    m_proxied.clear();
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
    UpdateNotifier();
    // A connection already taken does not wake the notifier again.
    if (m_nScreenedFd >= 0 || !m_proxied.empty())
        QMetaObject::invokeMethod(
            m_pNotifier.get(),
            [this] {
                if ((m_nScreenedFd >= 0 || !m_proxied.empty()) && !m_bPaused)
                    m_events.OnAcceptReady();
            },
            Qt::QueuedConnection);
}

void CListenSocket::OnReadable()
{
    // Connections already taken go first; new ones stay in the backlog meanwhile.
    if (m_nScreenedFd >= 0 || !m_proxied.empty() || !ScreensAtAccept() || ScreenWaiting())
        m_events.OnAcceptReady();
}

bool CListenSocket::ScreensAtAccept() const
{
    return m_pPolicy && (m_pPolicy->IsActive() || m_pPolicy->ExpectsProxyHeaders());
}

bool CListenSocket::DivertToHeaderStage(int nFd, const sockaddr* pAddress)
{
    if (!m_pPolicy)
        return false;
    const auto address = IpAddress::FromSockaddr(pAddress);
    if (!address || !m_pPolicy->ExpectsProxyHeaderFrom(*address))
        return false;
    m_headers.Begin(nFd, *address, m_pPolicy->ProxyHeaderTimeoutMs());
    return true;
}

void CListenSocket::OnHeaderRead(int nFd, const IpAddress& own, const std::optional<sockaddr_storage>& source)
{
    // LOCAL and UNKNOWN (a balancer's own health check) are judged as the balancer.
    sockaddr_storage address{};
    if (source) {
        address = *source;
    } else {
        if (own.m_bV4) {
            auto& address4 = reinterpret_cast<sockaddr_in&>(address);
            address4.sin_family = AF_INET;
            std::memcpy(&address4.sin_addr, own.m_bytes.data(), 4);
        } else {
            auto& address6 = reinterpret_cast<sockaddr_in6&>(address);
            address6.sin6_family = AF_INET6;
            std::memcpy(&address6.sin6_addr, own.m_bytes.data(), 16);
        }
    }
    CAcceptPolicy::Ticket pTicket;
    if (!Screen(nFd, reinterpret_cast<const sockaddr*>(&address), pTicket))
        return;
    m_proxied.push_back({nFd, std::move(pTicket), source});
    if (!m_bPaused && m_nFd >= 0)
        m_events.OnAcceptReady();
}

bool CListenSocket::ScreenWaiting()
{
    for (int nRefused = 0; nRefused < kMaxRefusalsPerWake;) {
        sockaddr_storage address{};
        socklen_t nLength = sizeof address;
        const int nFd = ::accept4(m_nFd, reinterpret_cast<sockaddr*>(&address), &nLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (nFd < 0) {
            if (errno == EINTR)
                continue;
            // Nothing waiting (or it went away): nothing to tell. Any other failure (descriptors
            // run out, say) is the core's Accept to meet and handle, as without a policy.
            return !(errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED);
        }
        if (DivertToHeaderStage(nFd, reinterpret_cast<sockaddr*>(&address))) {
            ++nRefused; // not for the core yet; bounded per wake like a refusal
            continue;
        }
        CAcceptPolicy::Ticket pTicket;
        if (Screen(nFd, reinterpret_cast<sockaddr*>(&address), pTicket)) {
            m_nScreenedFd = nFd;
            m_pScreenedTicket = std::move(pTicket);
            return true;
        }
        ++nRefused;
    }
    return false;
}

bool CListenSocket::Screen(int nFd, const sockaddr* pAddress, CAcceptPolicy::Ticket& pTicket)
{
    if (!m_pPolicy)
        return true;
    const auto address = IpAddress::FromSockaddr(pAddress);
    if (!address)
        return true; // not an IP connection: the lists say nothing about it
    CAcceptPolicy::Decision decision = m_pPolicy->Check(*address);
    if (decision.m_verdict == AcceptVerdict::Admit) {
        pTicket = std::move(decision.m_pTicket);
        return true;
    }
    // Closed before anything is read or sent; the peer sees its connection end.
    ::close(nFd);
    m_refusalLog.Write("refused a connection from " + address->ToText() + ": " + DescribeVerdict(decision.m_verdict),
                       m_hub.Clock().Now());
    return false;
}

// Connections are reported while the core wants them and descriptors are not known to be out.
void CListenSocket::UpdateNotifier()
{
    if (m_nFd < 0)
        return;
    m_pNotifier->setEnabled(!m_bPaused && !m_pDescriptorTimer->isActive());
}

// Holds accepting off for a short pause whatever the core asks meanwhile. Warned about once per
// episode (until an accept succeeds again), not once per try.
void CListenSocket::OnOutOfDescriptors(int nError)
{
    if (!m_bOutOfDescriptors) {
        m_bOutOfDescriptors = true;
        NetWarning(std::string("accept: ") + std::strerror(nError) + "; accepting pauses " +
                   std::to_string(kDescriptorPauseMs) + " ms at a time until a descriptor frees");
    }
    m_pDescriptorTimer->start(kDescriptorPauseMs);
    UpdateNotifier();
}

std::unique_ptr<CPeerLink> CListenSocket::Accept(ConnectionKey nKey)
{
    if (m_nFd < 0)
        return nullptr;
    if (m_nScreenedFd >= 0) {
        const int nFd = m_nScreenedFd;
        m_nScreenedFd = -1;
        m_bOutOfDescriptors = false;
        return m_hub.Adopt(nFd, nKey, std::move(m_pScreenedTicket));
    }
    if (!m_proxied.empty()) {
        Proxied proxied = std::move(m_proxied.front());
        m_proxied.pop_front();
        m_bOutOfDescriptors = false;
        return m_hub.Adopt(proxied.m_nFd, nKey, std::move(proxied.m_pTicket),
                           proxied.m_source ? &*proxied.m_source : nullptr);
    }
    int nFd;
    sockaddr_storage address{};
    socklen_t nLength;
    do {
        nLength = sizeof address;
        nFd = ::accept4(m_nFd, reinterpret_cast<sockaddr*>(&address), &nLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (nFd < 0 && errno == EINTR);
    if (nFd < 0) {
        if (errno == EMFILE || errno == ENFILE)
            OnOutOfDescriptors(errno);
        return nullptr;
    }
    m_bOutOfDescriptors = false;
    if (DivertToHeaderStage(nFd, reinterpret_cast<sockaddr*>(&address)))
        return nullptr;
    // Screened here too when the policy came into force after the notifier fired.
    CAcceptPolicy::Ticket pTicket;
    if (m_pPolicy && m_pPolicy->IsActive() && !Screen(nFd, reinterpret_cast<sockaddr*>(&address), pTicket))
        return nullptr;
    return m_hub.Adopt(nFd, nKey, std::move(pTicket));
}
