#pragma once
// The listening socket on the event loop. It reports a waiting connection once per notification
// and takes exactly one connection per Accept, so the core's pause after every accept paces
// admission one connection at a time (QTcpServer would drain the whole backlog at once).

#include "net/NetLimits.h"
#include "relay/Listener.h"
#include "relay/RelayEvents.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cstdint>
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

private:
    void OnOutOfDescriptors(int nError);
    void UpdateNotifier();

    CRelayEvents& m_events;
    CIoHub& m_hub;
    NetLimits m_limits;
    std::unique_ptr<QTimer> m_pDescriptorTimer; // the pause while descriptors are exhausted
    bool m_bOutOfDescriptors = false;          // since the last accept that succeeded
    int m_nFd = -1;
    uint16_t m_nPort = 0;
    bool m_bPaused = false;
    std::unique_ptr<QSocketNotifier> m_pNotifier;
};
