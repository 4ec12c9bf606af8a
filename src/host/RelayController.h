#pragma once
// The relay controller: owns the listening socket, the timers, the relay core and the profile, and
// carries out the operator's Start and Stop. Any console (the window, the daemon's standard output)
// drives it through COperatorConsole.

#include "host/FieldChecks.h"
#include "host/admin/RelayStatus.h"
#include "host/admin/TrafficLink.h"
#include "net/EventTimers.h"
#include "net/ListenSocket.h"
#include "net/NetLimits.h"
#include "relay/OperatorConsole.h"
#include "relay/RelayCore.h"
#include "relay/RelayLimits.h"
#include "settings/ProfileFile.h"
#include "settings/ProfilePresence.h"

#include <cstdint>
#include <memory>
#include <string>

inline constexpr uint32_t kDefaultPort = 8370;

struct ControllerSettings {
    std::string m_strProfilePath;
    RelayLimits m_relayLimits;
    NetLimits m_netLimits;
};

class CRelayController {
public:
    CRelayController(COperatorConsole& console, ControllerSettings settings);
    ~CRelayController();
    CRelayController(const CRelayController&) = delete;
    CRelayController& operator=(const CRelayController&) = delete;

    // Removes temporary profile files a killed relay left behind, loads the port and password
    // from the profile (when it exists), shows them and applies the Idle state.
    void Initialise();

    enum class StartResult { Started, FieldsRejected, ListenFailed };
    // Reads and checks the fields, listens, hides the console, removes the presence records an
    // earlier run left and saves the settings. When the port cannot be bound, strError says why
    // and the relay stays Idle.
    StartResult Start(std::string& strError);
    // Ends every connection without a message, empties the table and the server list, closes the
    // listening socket and applies the Idle state.
    void Stop();

    bool IsRunning() const { return m_bRunning; }
    uint32_t Port() const { return m_nPort; }
    uint16_t ListeningPort() const { return m_listenSocket.Port(); }
    const std::string& Password() const { return m_strPassword; }

    void SetActivityLog(CRelayCore::ActivityLog log);
    // Connections the policy refuses are closed at accept, before the core sees them.
    void SetAcceptPolicy(CAcceptPolicy* pPolicy, CRateLimitedLog::Sink refusalLog);

    // What the admin endpoint and the window show; on the controller's thread.
    RelayStatus Status() const;
    const RelayCounters& CoreCounters() const { return m_core.Counters(); }
    const TrafficCounters& Traffic() const { return m_traffic; }
    bool IsListening() const { return m_listenSocket.IsListening(); }

private:
    // Hands the events of the sockets and timers on to the core, which is made after them.
    class CEventForwarder : public CRelayEvents {
    public:
        CRelayEvents* m_pTarget = nullptr;
        TrafficCounters* m_pTraffic = nullptr;
        void OnAcceptReady() override { m_pTarget->OnAcceptReady(); }
        void OnMessage(ConnectionKey nKey) override { m_pTarget->OnMessage(nKey); }
        void OnClosed(ConnectionKey nKey, const char* pszReason) override
        {
            m_pTraffic->CountEnd(pszReason);
            m_pTarget->OnClosed(nKey, pszReason);
        }
        void OnTimer(TimerId nId) override { m_pTarget->OnTimer(nId); }
    };

    COperatorConsole& m_console;
    ControllerSettings m_settings;
    uint32_t m_nPort = kDefaultPort;
    std::string m_strPassword;
    bool m_bRunning = false;

    CProfileFile m_profile;
    CProfilePresence m_presence;
    CEventForwarder m_events;
    CListenSocket m_listenSocket;
    CEventTimers m_timers;
    // Between the core and the listener and timers: counts the traffic of every link and notes
    // when accepting is paused and until when.
    TrafficCounters m_traffic;
    CTrafficListener m_trafficListener;
    CWatchedTimers m_watchedTimers;
    CRelayCore m_core;
};
