#pragma once
// The listening socket on the event loop. It reports a waiting connection once per notification
// and takes exactly one connection per Accept, so the core's pause after every accept paces
// admission one connection at a time (QTcpServer would drain the whole backlog at once).

#include "net/AcceptPolicy.h"
#include "net/NetLimits.h"
#include "net/ProxyHeaderStage.h"
#include "net/RateLimitedLog.h"
#include "relay/Listener.h"
#include "relay/RelayEvents.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

class CIoHub;

class CListenSocket : public CListener {
public:
    // Each accepted connection is given to the hub's I/O threads.
    CListenSocket(CRelayEvents& events, CIoHub& hub);
    ~CListenSocket() override;

    CListenSocket(const CListenSocket&) = delete;
    CListenSocket& operator=(const CListenSocket&) = delete;

    // Listens on nPort (0: any free port) on every local IPv4 address and starts accepting. On
    // failure strError says why and nothing is listening.
    bool Listen(uint16_t nPort, std::string& strError);
    // Listens on one numeric address, IPv4 ("0.0.0.0", "127.0.0.1") or IPv6 ("::", "::1"; that
    // family only, so "::" and "0.0.0.0" can share a port).
    bool Listen(const std::string& strHost, uint16_t nPort, std::string& strError);
    uint16_t Port() const { return m_nPort; }
    void Close();
    bool IsListening() const { return m_nFd >= 0; }

    void PauseAccepting() override;
    void ResumeAccepting() override;
    std::unique_ptr<CPeerLink> Accept(ConnectionKey nKey) override;

    // Accepting waits for descriptors to free (the process or system ran out of them).
    bool IsWaitingForDescriptors() const { return m_pDescriptorTimer->isActive(); }

    // Connections the policy refuses are closed as they are taken, before the core hears of them:
    // they get no greeting, no connection number and do not pause accepting. Each refusal goes to
    // the log, at most one line a second. Null: everyone is handed on.
    void SetAcceptPolicy(CAcceptPolicy* pPolicy, CRateLimitedLog::Sink refusalLog);

private:
    void OnOutOfDescriptors(int nError);
    void UpdateNotifier();
    void OnReadable();
    // Takes waiting connections until one passes the policy (kept for Accept) or none is left.
    // True when the core should be told of a connection.
    bool ScreenWaiting();
    // Closes the connection at once if the policy refuses it; otherwise its ticket.
    bool Screen(int nFd, const sockaddr* pAddress, CAcceptPolicy::Ticket& pTicket);
    // Whether connections are looked at as they are taken (the policy may refuse some, or some
    // begin with a PROXY header).
    bool ScreensAtAccept() const;
    // Starts reading the PROXY header of a connection from a balancer; false if it owes none.
    bool DivertToHeaderStage(int nFd, const sockaddr* pAddress);
    void OnHeaderRead(int nFd, const IpAddress& own, const std::optional<sockaddr_storage>& source);

    CRelayEvents& m_events;
    CIoHub& m_hub;
    NetLimits m_limits;
    std::unique_ptr<QTimer> m_pDescriptorTimer; // the pause while descriptors are exhausted
    bool m_bOutOfDescriptors = false;           // since the last accept that succeeded
    int m_nFd = -1;
    uint16_t m_nPort = 0;
    bool m_bPaused = false;
    std::unique_ptr<QSocketNotifier> m_pNotifier;

    CAcceptPolicy* m_pPolicy = nullptr;
    CRateLimitedLog m_refusalLog;
    int m_nScreenedFd = -1; // taken and passed, for the core's next Accept
    CAcceptPolicy::Ticket m_pScreenedTicket;

    // Connections from a balancer whose header is read and which the policy passed, for the
    // core's next Accepts: at most the stage's bound, since only they fill it.
    struct Proxied {
        int m_nFd = -1;
        CAcceptPolicy::Ticket m_pTicket;
        std::optional<sockaddr_storage> m_source;
    };
    std::deque<Proxied> m_proxied;
    CProxyHeaderStage m_headers;
};
