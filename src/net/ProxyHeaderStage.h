#pragma once
// Connections from a load balancer wait here, on the event loop, until their PROXY protocol
// header is in; only then are they judged by the accept policy and handed to the core, under the
// address the header names. Reading never takes a byte past the header: what follows it stays in
// the socket for the connection's own reader. A header that is malformed, too long or not in
// within the deadline ends its connection.

#include "net/AccessList.h"
#include "net/RateLimitedLog.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <vector>

class CProxyHeaderStage {
public:
    using Clock = std::chrono::steady_clock;
    // The connection with its header read: the source it names, or none (LOCAL, UNKNOWN: the
    // connection's own address stands). The descriptor is the callee's from then on.
    using Done = std::function<void(int nFd, const IpAddress& own, const std::optional<sockaddr_storage>& source)>;

    CProxyHeaderStage(Done done, CRateLimitedLog& log);
    ~CProxyHeaderStage();

    CProxyHeaderStage(const CProxyHeaderStage&) = delete;
    CProxyHeaderStage& operator=(const CProxyHeaderStage&) = delete;

    // Takes the descriptor (non-blocking) of a connection from own. At the bound the oldest
    // waiting connection is ended to make room: a balancer that sends its header at once never
    // comes near it, so only a stalled or hostile one loses connections.
    void Begin(int nFd, const IpAddress& own, int nTimeoutMs);
    // Ends every waiting connection.
    void Clear();
    size_t Waiting() const { return m_waiting.size(); }

    // A balancer sends the header in its first segment; 3 s is well beyond any round trip to it
    // and short enough that stalled connections do not pile up against the bound.
    static constexpr int kDefaultTimeoutMs = 3000;
    static constexpr size_t kMaxWaiting = 256;

private:
    struct Waiter {
        int m_nFd = -1;
        IpAddress m_own;
        Clock::time_point m_deadline;
        std::vector<uint8_t> m_bytes; // the header so far, at most its size bound
        std::unique_ptr<QSocketNotifier> m_pNotifier;
    };
    using Iterator = std::list<Waiter>::iterator;

    void OnReadable(Iterator waiter);
    void OnDeadline();
    void ArmTimer();
    // Closes the connection and forgets it; its notifier goes later, as this may run inside it.
    void Drop(Iterator waiter, const std::string& strWhy);
    void Forget(Iterator waiter);

    Done m_done;
    CRateLimitedLog& m_log;
    std::list<Waiter> m_waiting; // oldest first; every one has the same timeout, so deadlines in order
    // Notifiers of connections already passed on or ended: one may be the notifier whose
    // notification is running, so they are destroyed at the next notification or timeout.
    std::vector<std::unique_ptr<QSocketNotifier>> m_spent;
    QTimer m_timer;
};
