#pragma once
// The relay core: the peer table, admission, routing, departures and timers. It does no I/O of its
// own: it is driven through CRelayEvents and acts through the interfaces it is handed.

#include "AdmissionPacing.h"
#include "ClusterDirectory.h"
#include "ClusterState.h"
#include "ConnectionCounter.h"
#include "Listener.h"
#include "NodeLinks.h"
#include "OperatorConsole.h"
#include "PeerInfo.h"
#include "PresenceRecords.h"
#include "RelayCounters.h"
#include "RelayEvents.h"
#include "RelayLimits.h"
#include "Timers.h"
#include "relay/PeerTable.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CPacket;

class CRelayCore : public CRelayEvents, public CClusterDirectoryEvents, public CNodeLinkEvents, private CPacingHost {
public:
    static constexpr TimerId kAcceptTimer = CAdmissionPacing::kAcceptTimer;
    static constexpr TimerId kFirstAdmissionTimer = CAdmissionPacing::kFirstAdmissionTimer;

    // The core greets each connection with the counter's next number; the counter outlives it.
    CRelayCore(CListener& listener, CTimers& timers, COperatorConsole& console, CPresenceRecords& presence,
               CConnectionCounter& connections, RelayLimits limits = {});
    ~CRelayCore() override;

    CRelayCore(const CRelayCore&) = delete;
    CRelayCore& operator=(const CRelayCore&) = delete;

    // The port and password the relay serves with (shown again by ShowSettings; the password's
    // digest is what peers must prove). Called by Start before accepting begins.
    void SetCredentials(uint32_t nPort, const std::string& strPassword);
    // Ends every connection, admitted or waiting for login, without a message; deletes the
    // presence records of the dropped peers; empties the table and the server list; kills the
    // timers.
    void Stop();

    // One line per admission, refusal (with its reason), departure and ended connection. Never a
    // password, a digest or the key input.
    using ActivityLog = std::function<void(const std::string&)>;
    void SetActivityLog(ActivityLog log);

    // The events, one at a time (CRelayEvents says what each means). Any of them may end or
    // destroy links, the reporting one included.
    //
    // A connection waiting on the listener: taken, then greeted, held or refused as pacing says.
    void OnAcceptReady() override;
    // A message: routed when the peer is admitted, a login attempt while it waits, kept while it
    // is held, dropped otherwise.
    void OnMessage(ConnectionKey nKey, const SharedFrame& frame, const CPacket& packet) override;
    // A connection ended: an admitted peer departs; one waiting for its login is forgotten.
    void OnClosed(ConnectionKey nKey, const CloseReason* pReason) override;
    // The accept timer, an admission deadline or a pause; any other id is left alone.
    void OnTimer(TimerId nId) override;

    // Makes the relay one node of a cluster: logins claim their names in the directory, and names
    // held on other nodes are reached over the node links. Without it the relay is a relay of its
    // own. Called before Start; the directory and the links report to this core.
    void JoinCluster(CClusterDirectory& directory, CNodeLinks& links);
    // The cluster's state (the other nodes' claims among it); null for a relay of its own.
    const ClusterState* Cluster() const { return m_pCluster.get(); }

    // The cluster's events (ClusterCore.cpp, ClusterRouting.cpp).
    void OnClaimAnswered(uint64_t nTicket, ClaimResult result, uint64_t nOrder) override;
    void OnRemoteClaim(const ClusterClaim& claim) override;
    void OnRemoteRelease(const ClusterClaim& claim) override;
    void OnClaimLost(const ClusterClaim& claim) override;
    void OnNodeUp(const std::string& strNode, const std::string& strLinkAddress) override;
    void OnNodeDown(const std::string& strNode) override;
    void OnAdmittingChanged(bool bCanAdmit) override;
    void OnNodeMessage(const std::string& strNode, const NodeMessage& message) override;
    void OnNodeLinkUp(const std::string& strNode) override;
    void OnNodeLinkDown(const std::string& strNode, const char* pszReason) override;
    void OnNodeLinkBusy(const std::string& strNode, bool bBusy) override;

    const std::map<ConnectionKey, PeerInfo>& Peers() const;
    size_t PendingCount() const; // greeted connections that have not logged in
    // Per-source pacing: accepted connections not yet greeted, held until their source's pause
    // is over.
    size_t HeldCount() const;
    // The timer of the connection's admission deadline; 0 when none is running for it.
    TimerId AdmissionTimerOf(ConnectionKey nKey) const;
    const RelayCounters& Counters() const { return m_counters; }
    const RelayLimits& Limits() const { return m_limits; }
    // New limits for what comes next (a reload): the deadlines and caps are compared as numbers
    // when used, so nothing already running changes. The pacing mode stays: its records are kept by
    // mode.
    void SetLimits(const RelayLimits& limits)
    {
        const AcceptPacing pacing = m_limits.m_acceptPacing;
        m_limits = limits;
        m_limits.m_acceptPacing = pacing;
    }

private:
    // Marks one event being handled. A link that leaves during an event is retired, not
    // destroyed: the event may have come from that very link, so links are released only once
    // the outermost event returns.
    class CEventScope {
    public:
        explicit CEventScope(CRelayCore& core) : m_core(core) { ++m_core.m_nEventDepth; }
        ~CEventScope();
        CEventScope(const CEventScope&) = delete;
        CEventScope& operator=(const CEventScope&) = delete;

    private:
        CRelayCore& m_core;
    };
    void Retire(std::unique_ptr<CPeerLink> pLink);

    // Admission. A connection is waiting from its accept until its login is decided: held (per
    // source, until its turn), then greeted and waiting for its login. A login whose answer comes
    // later (a name claimed across a cluster) is one more state here: pacing has been told
    // PasswordProven and keeps counting it as waiting until Admitted or Refused.
    enum class WaitState { Held, Greeted };
    struct WaitingConnection {
        std::unique_ptr<CPeerLink> m_pLink;
        WaitState m_state = WaitState::Held;
        std::vector<CPacket> m_early; // held: sent before the greeting, handled after it
        size_t m_nEarlyBytes = 0;
    };
    void Greet(ConnectionKey nKey, std::unique_ptr<CPeerLink> pLink);
    void OnWaitingMessage(ConnectionKey nKey, const SharedFrame& frame, const CPacket& packet);
    void Login(ConnectionKey nKey, const CPacket& login);
    void Admit(ConnectionKey nKey, PeerInfo peer, const std::string& strWho);
    // Ends a waiting connection unheard; pacing has been told already.
    void EndWaiting(ConnectionKey nKey);
    void Refuse(ConnectionKey nKey, const std::string& strWho, RefusalReason reason, const std::string& strReason);
    void ShedWaiting(ConnectionKey nKey, const std::string& strWhy);
    void LeftBeforeLogin(ConnectionKey nKey, const std::string& strWhy);
    bool HasRoom() const override;
    void GreetHeld(ConnectionKey nKey) override;
    void DeadlinePassed(ConnectionKey nKey) override;

    std::vector<std::string> ServerNames() const;

    // The cluster (ClusterCore.cpp, ClusterRouting.cpp): small hooks in admission, routing and
    // departures, each true when the cluster took the event over.
    void Claim(ConnectionKey nKey, PeerInfo peer, const std::string& strNewcomer);
    bool OnClaimingClosed(ConnectionKey nKey);
    std::vector<std::string> ClusterServerNames() const;
    void ClusterDepart(ConnectionKey nKey, const PeerInfo& peer);
    void ClusterStop();
    void UpdateHold(ConnectionKey nKey);
    void UpdateHolds();
    bool IsRemoteViewerOf(ConnectionKey nServer, const std::string& strName) const;
    void ForgetRemoteViewer(ConnectionKey nKey, const std::string& strName);
    const ClusterClaim* RemoteClaim(const std::string& strName, RoleFilter filter) const;
    bool RouteEventsAcross(ConnectionKey nSender, const CPacket& packet);
    void ForwardAcross(ConnectionKey nServer, const SharedFrame& frame);
    bool HasRemoteViewers(ConnectionKey nServer) const;
    bool RouteControlAcross(ConnectionKey nSender, const CPacket& packet, uint16_t wKind, const std::string& strServer,
                            const std::string& strViewer, PeerTable::iterator local);
    bool SendAcross(ConnectionKey nSender, const std::string& strNode, const NodeMessage& message);
    void OnNodeHeader(const std::string& strNode, const struct NodeHeader& header, const SharedFrame& frame);
    void LoseNode(const std::string& strNode, const std::string& strWhy);
    PeerInfo* LocalByOrder(uint64_t nOrder, ConnectionKey* pKey = nullptr);

    // Direct routes: a peer whose routing may have changed is marked, and its link is given its
    // route again when the outermost event ends.
    void RoutesChanged(ConnectionKey nKey) { m_routesChanged.insert(nKey); }
    void ListedNameAdmitted(ConnectionKey nKey, const std::string& strName);
    void NoteEventsServer(ConnectionKey nSender, PeerInfo& sender, ConnectionKey nServer, const std::string& strName);
    void ForgetEventsRoutes(ConnectionKey nKey, const PeerInfo& peer);
    void DropEventsSender(ConnectionKey nServer, ConnectionKey nSender);
    void PublishRoutes();
    DirectRoute RouteOf(ConnectionKey nKey, PeerInfo& peer);

    // Routing
    void Route(ConnectionKey nSender, const CPacket& packet);
    void RouteEvents(ConnectionKey nSender, const CPacket& packet);
    void ForwardToViewers(ConnectionKey nSender, const CPacket& packet);
    void RouteControl(ConnectionKey nSender, const CPacket& packet);

    // Departures: the peer leaves the table and its partners are told or disconnected. bEndLink is
    // set when the relay itself ends the connection (it is still open).
    void Depart(ConnectionKey nKey, bool bEndLink, const std::string& strWhy);
    void EndAttachedViewer(const std::string& strName, const std::string& strServer);
    void DetachEverywhere(const std::string& strName);

    size_t MaxPeers() const;
    void Log(const std::string& strLine) const;
    static std::string Describe(const PeerInfo& peer, ConnectionKey nKey);
    // "connection 12 from 192.0.2.1:40000" for a connection waiting for its login; the source
    // when the endpoint is unknown.
    std::string WaitingWho(ConnectionKey nKey) const;

    CListener& m_listener;
    CTimers& m_timers;
    COperatorConsole& m_console;
    CPresenceRecords& m_presence;
    CConnectionCounter& m_connections;
    RelayLimits m_limits;
    ActivityLog m_log;
    RelayCounters m_counters;
    std::unique_ptr<CAdmissionPacing> m_pPacing;

    uint32_t m_nPort = 0;
    std::string m_strPassword;
    std::string m_strPasswordDigest; // what a login must carry; empty never matches

    ConnectionKey m_nLastKey = 0; // keys start at 1, in accept order
    PeerTable m_peers;
    CNameIndex m_names; // m_peers by name
    std::map<ConnectionKey, WaitingConnection> m_waiting;

    int m_nEventDepth = 0;
    std::set<ConnectionKey> m_routesChanged;
    // For each server, the peers whose direct route sends it their events.
    std::map<ConnectionKey, std::set<ConnectionKey>> m_eventsSenders;
    std::vector<std::unique_ptr<CPeerLink>> m_retired; // released when the current event ends

    std::unique_ptr<ClusterState> m_pCluster; // null for a relay of its own
};
