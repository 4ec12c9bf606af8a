/*
 * Each waiting socket is a list entry with its own read notifier, and a single timer serves the
 * entry at the front. Begin appends; OnReadable gathers bytes until ParseProxyHeader gives a
 * verdict, then passes the descriptor to the callback, while bad headers and passed deadlines go
 * through Drop. Every way out of the list ends in Forget, which parks the notifier in m_spent
 * instead of destroying it.
 */
#include "net/ProxyHeaderStage.h"

#include "wire/ProxyHeader.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

CProxyHeaderStage::CProxyHeaderStage(Done done, CRateLimitedLog& log) : m_done(std::move(done)), m_log(log)
{
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { OnDeadline(); });
}

CProxyHeaderStage::~CProxyHeaderStage()
{
    Clear();
}

void CProxyHeaderStage::Begin(int nFd, const IpAddress& own, int nTimeoutMs)
{
    if (m_waiting.size() >= kMaxWaiting)
        Drop(m_waiting.begin(), "no PROXY header yet while " + std::to_string(kMaxWaiting) + " others wait");
    Waiter& waiter = m_waiting.emplace_back();
    waiter.m_nFd = nFd;
    waiter.m_own = own;
    waiter.m_deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    waiter.m_pNotifier = std::make_unique<QSocketNotifier>(nFd, QSocketNotifier::Read);
    // A list iterator stays valid while other entries come and go, so the notifier's lambda can
    // hold it until Forget erases this very entry.
    const Iterator it = std::prev(m_waiting.end());
    QObject::connect(waiter.m_pNotifier.get(), &QSocketNotifier::activated, waiter.m_pNotifier.get(),
                     [this, it] { OnReadable(it); });
    // With others waiting, the timer is already set for a deadline no later than this one. If the
    // front entry has left meanwhile, it fires early, OnDeadline ends nothing and arms it again.
    if (m_waiting.size() == 1)
        ArmTimer();
}

void CProxyHeaderStage::Clear()
{
    while (!m_waiting.empty()) {
        ::close(m_waiting.front().m_nFd);
        Forget(m_waiting.begin());
    }
    m_timer.stop();
}

// Peeks at what has arrived and consumes only bytes known to be header: all of them while the
// header is incomplete, exactly the header once it is whole.
void CProxyHeaderStage::OnReadable(Iterator it)
{
    // Only the notifier that called is running, and it is not among the spent ones yet.
    m_spent.clear();
    Waiter& waiter = *it;
    uint8_t buffer[kProxyHeaderMaxBytes];
    const size_t nRoom = kProxyHeaderMaxBytes - waiter.m_bytes.size();
    ssize_t nPeeked;
    do {
        nPeeked = ::recv(waiter.m_nFd, buffer, nRoom, MSG_PEEK);
    } while (nPeeked < 0 && errno == EINTR);
    // A wake-up without data leaves the entry waiting under its old deadline.
    if (nPeeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (nPeeked <= 0) {
        Drop(it, nPeeked == 0 ? "closed before its PROXY header" : std::string("read: ") + std::strerror(errno));
        return;
    }
    std::vector<uint8_t> seen = waiter.m_bytes;
    seen.insert(seen.end(), buffer, buffer + nPeeked);
    const ProxyHeader header = ParseProxyHeader(seen);
    if (header.m_status == ProxyHeaderStatus::Bad) {
        Drop(it, header.m_pszError);
        return;
    }
    // The header's length counts from its first byte, so what earlier reads consumed is
    // subtracted. With 10 bytes kept, 40 peeked and a header of 28, 18 are taken and 22 stay in
    // the socket.
    const size_t nTake = header.m_status == ProxyHeaderStatus::Done ? header.m_nLength - waiter.m_bytes.size()
                                                                    : static_cast<size_t>(nPeeked);
    ssize_t nTaken;
    do {
        nTaken = ::recv(waiter.m_nFd, buffer, nTake, 0);
    } while (nTaken < 0 && errno == EINTR);
    // The bytes were peeked, so they are there: anything else is the connection failing.
    if (nTaken != static_cast<ssize_t>(nTake)) {
        Drop(it, "read of its PROXY header failed");
        return;
    }
    if (header.m_status == ProxyHeaderStatus::NeedMore) {
        waiter.m_bytes = std::move(seen);
        return;
    }
    std::optional<sockaddr_storage> source;
    if (header.m_bHasSource) {
        sockaddr_storage address{};
        if (header.m_bV6) {
            auto& address6 = reinterpret_cast<sockaddr_in6&>(address);
            address6.sin6_family = AF_INET6;
            std::memcpy(&address6.sin6_addr, header.m_source.data(), 16);
            address6.sin6_port = htons(header.m_nSourcePort);
        } else {
            auto& address4 = reinterpret_cast<sockaddr_in&>(address);
            address4.sin_family = AF_INET;
            std::memcpy(&address4.sin_addr, header.m_source.data(), 4);
            address4.sin_port = htons(header.m_nSourcePort);
        }
        source = address;
    }
    // Copied out because Forget erases the waiter. The callback runs last, once list and timer
    // agree again.
    const int nFd = waiter.m_nFd;
    const IpAddress own = waiter.m_own;
    Forget(it);
    ArmTimer();
    m_done(nFd, own, source);
}

void CProxyHeaderStage::OnDeadline()
{
    m_spent.clear();
    const Clock::time_point now = Clock::now();
    // Deadlines are in order, so the first one still ahead ends the search.
    while (!m_waiting.empty() && m_waiting.front().m_deadline <= now)
        Drop(m_waiting.begin(), "no PROXY header within the deadline");
    ArmTimer();
}

void CProxyHeaderStage::ArmTimer()
{
    if (m_waiting.empty()) {
        m_timer.stop();
        return;
    }
    // Rounded up, 2.3 ms becomes 3, so the timer isn't set to fire just short of the deadline. A
    // deadline already passed gives 0, not a negative interval.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(m_waiting.front().m_deadline - Clock::now());
    m_timer.start(static_cast<int>(std::max<int64_t>(0, remaining.count())));
}

void CProxyHeaderStage::Drop(Iterator it, const std::string& strWhy)
{
    m_log.Write("ended a connection from " + it->m_own.ToText() + ": " + strWhy);
    ::close(it->m_nFd);
    Forget(it);
}

void CProxyHeaderStage::Forget(Iterator it)
{
    // Disabled first: a parked notifier that still fired would call OnReadable with an erased
    // iterator.
    it->m_pNotifier->setEnabled(false);
    m_spent.push_back(std::move(it->m_pNotifier));
    m_waiting.erase(it);
}
