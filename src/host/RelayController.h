#pragma once
// The relay controller: owns the I/O threads, the listening socket, the timers, the relay core and
// the profile, and carries out the operator's Start and Stop. Any console (the window, the
// daemon's standard output) drives it through COperatorConsole.
//
// The core, the listening socket and the timers run on the thread that made the controller (the
// event loop's); the connections on the I/O threads; the presence records are written by a
// thread of their own.

#include "host/EffectGate.h"
#include "host/FieldChecks.h"
#include "host/PresenceWriter.h"
#include "host/status/RelayStatus.h"
#include "host/status/TrafficLink.h"
#include "net/EventTimers.h"
#include "net/IoHub.h"
#include "net/IoQueue.h"
#include "net/ListenSet.h"
#include "net/NetLimits.h"
#include "relay/OperatorConsole.h"
#include "relay/RelayCore.h"
#include "relay/RelayLimits.h"
#include "settings/ProfileFile.h"

#include <QSocketNotifier>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

inline constexpr uint32_t kDefaultPort = 8370;

struct ControllerSettings {
    std::string m_strProfilePath;
    RelayLimits m_relayLimits;
    NetLimits m_netLimits;
    // Start stores the Connection section (port, password) in the profile, as the window's Start
    // does. The daemon turns it off unless asked: its port and password are configuration.
    bool m_bSaveConnectionSettings = true;
    // Where to listen; none: every IPv4 address. An address without its own port takes the port.
    std::vector<ListenAddress> m_listenAddresses;
    // The number the first connection is greeted with (start-up seeds it from the local time).
    int64_t m_nFirstConnection = 0;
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
    // listening socket and applies the Idle state. Returns once the presence records are written.
    void Stop();
    // The first half of a stop that lets queued frames go out: no new connections, the admitted
    // peers keep theirs. QueuedBytes() says what is still waiting to be sent.
    void StopAccepting();
    size_t QueuedBytes() const;

    bool IsRunning() const { return m_bRunning; }
    uint32_t Port() const { return m_nPort; }
    uint16_t ListeningPort() const { return m_listenSocket.Port(); }
    int IoThreadCount() const { return m_hub.ThreadCount(); }
    std::vector<std::string> ListeningAddresses() const { return m_listenSocket.Addresses(); }
    const std::string& Password() const { return m_strPassword; }

    void SetActivityLog(CRelayCore::ActivityLog log);
    // Where the presence writer says that the profile refuses its records (bFailed) and when they
    // are written again; on the controller's thread.
    using PresenceLog = std::function<void(bool bFailed, const std::string& strText)>;
    void SetPresenceLog(PresenceLog log);
    // Tries the refused presence records again now; whether none waits any more.
    bool RetryPresence() { return m_presence.RetryNow(); }
    // A reload's limits for the core (CRelayCore::SetLimits).
    void SetRelayLimits(const RelayLimits& limits) { m_core.SetLimits(limits); }
    // And those of the connections that this thread applies (CIoHub::SetLiveLimits).
    void SetLiveNetLimits(const NetLimits& limits) { m_hub.SetLiveLimits(limits); }
    // Connections the policy refuses are closed at accept, before the core sees them.
    void SetAcceptPolicy(CAcceptPolicy* pPolicy, CRateLimitedLog::Sink refusalLog);

    // What the admin endpoint and the window show; on the controller's thread.
    RelayStatus Status() const;
    const RelayCounters& CoreCounters() const { return m_core.Counters(); }
    const TrafficCounters& Traffic() const { return m_traffic; }
    bool IsListening() const { return m_listenSocket.IsListening(); }

    // One node of a cluster: the directory and the node links report to these, on the
    // controller's thread, and the core acts through them. Before Start.
    CClusterDirectoryEvents& ClusterDirectoryEvents() { return m_clusterEvents; }
    CNodeLinkEvents& NodeLinkEvents() { return m_clusterEvents; }
    void JoinCluster(CClusterDirectory& directory, CNodeLinks& links) { m_core.JoinCluster(directory, links); }
    const CRelayCore& Core() const { return m_core; }

private:
    // Hands the events of the sockets and timers on to the core, which is made after them. What
    // the core asks of its links during one event goes to the I/O threads as one batch.
    class CEventForwarder : public CRelayEvents {
    public:
        CRelayEvents* m_pTarget = nullptr;
        CIoHub* m_pHub = nullptr;
        CTrafficListener* m_pTraffic = nullptr; // counts each frame in for its link
        void OnAcceptReady() override
        {
            CIoHub::CBatch batch(*m_pHub);
            m_pTarget->OnAcceptReady();
        }
        void OnMessage(ConnectionKey nKey, const SharedFrame& frame, const CPacket& packet) override
        {
            CIoHub::CBatch batch(*m_pHub);
            m_pTraffic->CountIn(nKey, frame, packet);
            m_pTarget->OnMessage(nKey, frame, packet);
        }
        void OnClosed(ConnectionKey nKey, const CloseReason* pReason) override
        {
            CIoHub::CBatch batch(*m_pHub);
            m_pTraffic->Totals().CountEnd(pReason);
            m_pTarget->OnClosed(nKey, pReason);
        }
        void OnTimer(TimerId nId) override
        {
            CIoHub::CBatch batch(*m_pHub);
            m_pTarget->OnTimer(nId);
        }
    };

    // The same for the cluster's events: what the core sends to its peers while it handles one goes
    // out as one batch.
    class CClusterForwarder : public CClusterDirectoryEvents, public CNodeLinkEvents {
    public:
        CRelayCore* m_pTarget = nullptr;
        CIoHub* m_pHub = nullptr;
        void OnClaimAnswered(uint64_t nTicket, ClaimResult result, uint64_t nOrder) override
        {
            CIoHub::CBatch batch(*m_pHub);
            m_pTarget->OnClaimAnswered(nTicket, result, nOrder);
        }
        void OnRemoteClaim(const ClusterClaim& claim) override
        {
            CIoHub::CBatch batch(*m_pHub);
            m_pTarget->OnRemoteClaim(claim);
        }
        void OnRemoteRelease(const ClusterClaim& claim) override
        {
            CIoHub::CBatch batch(*m_pHub);
            m_pTarget->OnRemoteRelease(claim);
        }
        void OnClaimLost(const ClusterClaim& claim) override
        {
            CIoHub::CBatch batch(*m_pHub);
            m_pTarget->OnClaimLost(claim);
        }
        void OnNodeUp(const std::string& strNode, const std::string& strLinkAddress) override
        {
            CIoHub::CBatch batch(*m_pHub);
            m_pTarget->OnNodeUp(strNode, strLinkAddress);
        }
        void OnNodeDown(const std::string& strNode) override
        {
            CIoHub::CBatch batch(*m_pHub);
            m_pTarget->OnNodeDown(strNode);
        }
        void OnAdmittingChanged(bool bCanAdmit) override
        {
            CIoHub::CBatch batch(*m_pHub);
            m_pTarget->OnAdmittingChanged(bCanAdmit);
        }
        void OnNodeMessage(const std::string& strNode, const NodeMessage& message) override
        {
            CIoHub::CBatch batch(*m_pHub);
            m_pTarget->OnNodeMessage(strNode, message);
        }
        void OnNodeLinkUp(const std::string& strNode) override
        {
            CIoHub::CBatch batch(*m_pHub);
            m_pTarget->OnNodeLinkUp(strNode);
        }
        void OnNodeLinkDown(const std::string& strNode, const char* pszReason) override
        {
            CIoHub::CBatch batch(*m_pHub);
            m_pTarget->OnNodeLinkDown(strNode, pszReason);
        }
        void OnNodeLinkBusy(const std::string& strNode, bool bBusy) override
        {
            CIoHub::CBatch batch(*m_pHub);
            m_pTarget->OnNodeLinkBusy(strNode, bBusy);
        }
    };

    // Hands the presence writer's reports to the presence log, on this thread.
    void DeliverPresenceReports();

    COperatorConsole& m_console;
    ControllerSettings m_settings;
    uint32_t m_nPort = kDefaultPort;
    std::string m_strPassword;
    bool m_bRunning = false;

    CProfileFile m_profile;
    // The presence writer's reports, handed from its thread to this one; made before the writer
    // and gone only after its thread has ended.
    struct PresenceReport {
        bool m_bFailed = false;
        std::string m_strText;
    };
    std::mutex m_reportMutex;
    std::vector<PresenceReport> m_reports;
    CWakeFd m_reportWake;
    std::unique_ptr<QSocketNotifier> m_pReportNotifier;
    PresenceLog m_presenceLog;
    CPresenceWriter m_presence;
    CEffectGate m_gate;           // what the core's events show waits for their records
    CGatedConsole m_gatedConsole; // the console as the core sees it
    CEventForwarder m_events;
    CClusterForwarder m_clusterEvents;
    CIoHub m_hub; // before the core: the links the core holds go through it
    CListenSet m_listenSocket;
    CEventTimers m_timers;
    // Between the core and the listener and timers: counts the traffic of every link and notes
    // when accepting is paused and until when.
    TrafficCounters m_traffic;
    CTrafficListener m_trafficListener;
    CWatchedTimers m_watchedTimers;
    CConnectionCounter m_connections;
    CRelayCore m_core;
};
