#pragma once
// The relay core: the peer table, admission, routing, departures and timers. It does no I/O of its
// own: it is driven through CRelayEvents and acts through the interfaces it is handed.

#include "Listener.h"
#include "OperatorConsole.h"
#include "PeerInfo.h"
#include "PresenceRecords.h"
#include "RelayCounters.h"
#include "RelayEvents.h"
#include "RelayLimits.h"
#include "Timers.h"
#include "relay/PeerTable.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CPacket;

class CRelayCore : public CRelayEvents {
public:
    // The accept timer: started at each accept and after anything that frees a place, it resumes
    // accepting while the table has room.
    static constexpr TimerId kAcceptTimer = 2;
    // Each connection waiting for its login has its own admission deadline, a timer of its own.
    // Ids start above the accept timer's and are used again once their deadline is over, so the
    // ids in use stay as few as the connections waiting at one time.
    static constexpr TimerId kFirstAdmissionTimer = kAcceptTimer + 1;

    CRelayCore(CListener& listener, CTimers& timers, COperatorConsole& console, CPresenceRecords& presence,
               RelayLimits limits = {});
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

    void OnAcceptReady() override;
    void OnFrame(ConnectionKey nKey, const SharedFrame& frame) override;
    void OnDecodedFrame(ConnectionKey nKey, const SharedFrame& frame, const CPacket& packet) override;
    void OnClosed(ConnectionKey nKey, const CloseReason* pReason) override;
    void OnTimer(TimerId nId) override;

    const std::map<ConnectionKey, PeerInfo>& Peers() const;
    size_t PendingCount() const; // greeted connections that have not logged in
    // Per-source pacing: accepted connections not yet greeted, held until their address's pause
    // is over.
    size_t HeldCount() const;
    // The timer of the connection's admission deadline; 0 when none is running for it.
    TimerId AdmissionTimerOf(ConnectionKey nKey) const;
    const RelayCounters& Counters() const { return m_counters; }
    const RelayLimits& Limits() const { return m_limits; }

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
    // A frame from nKey, with its record when the connection's thread decoded it already: routed
    // when the peer is admitted, a login attempt while it waits, kept while it is held, dropped
    // otherwise.
    void Receive(ConnectionKey nKey, const SharedFrame& frame, const CPacket* pDecoded);

    // Admission
    void Greet(ConnectionKey nKey, std::unique_ptr<CPeerLink> pLink);
    void OnPendingFrame(ConnectionKey nKey, const SharedFrame& frame);
    void Login(ConnectionKey nKey, const CPacket& login);
    std::unique_ptr<CPeerLink> TakePending(ConnectionKey nKey);
    void Refuse(ConnectionKey nKey, const std::string& strWho, RefusalReason reason, const char* pszReason);
    void StartDeadline(ConnectionKey nKey);
    void StopDeadline(ConnectionKey nKey);
    void OnAdmissionDeadline(TimerId nId);
    void OnAcceptTimer();
    // Something freed a place or ended a wait: accepting resumes at once if the table has room
    // (per source: for the connection's own address).
    void AcceptAgainSoon(ConnectionKey nKey);
    TimerId TakeTimerId();
    void GiveBackTimerId(TimerId nId);

    // Per-source pacing
    struct HeldConnection {
        std::unique_ptr<CPeerLink> m_pLink;
        std::string m_strSource;
        std::vector<SharedFrame> m_frames; // sent before the greeting, handled after it
        size_t m_nFrameBytes = 0;
    };
    struct SourceState {
        TimerId m_nPauseTimer = 0;        // while the address's accept pause runs; 0 when over
        std::deque<ConnectionKey> m_held; // accepted, not yet greeted, oldest first
        size_t m_nWaiting = 0;            // greeted, not yet logged in
    };
    bool PacesPerSource() const { return m_limits.m_acceptPacing == AcceptPacing::PerSource; }
    void AcceptFromSource(ConnectionKey nKey, std::unique_ptr<CPeerLink> pLink);
    void GreetFromSource(ConnectionKey nKey, std::unique_ptr<CPeerLink> pLink, const std::string& strSource);
    void HoldFrame(ConnectionKey nKey, const SharedFrame& frame);
    void EndHeld(ConnectionKey nKey, bool bEndLink, const std::string& strWhy);
    void OnSourcePauseOver(TimerId nId);
    void GreetWaitingSources();
    void DropIdleSource(const std::string& strSource);
    void UpdateAccepting();

    // Routing
    void Route(ConnectionKey nSender, const CPacket& packet);
    void RouteEvents(const CPacket& packet);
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
    // "connection 12 from 192.0.2.1:40000" for a connection waiting for its login.
    std::string PendingWho(ConnectionKey nKey) const;

    CListener& m_listener;
    CTimers& m_timers;
    COperatorConsole& m_console;
    CPresenceRecords& m_presence;
    RelayLimits m_limits;
    ActivityLog m_log;
    RelayCounters m_counters;

    uint32_t m_nPort = 0;
    std::string m_strPassword;
    std::string m_strPasswordDigest; // what a login must carry; empty never matches

    ConnectionKey m_nLastKey = 0; // keys start at 1, in accept order
    PeerTable m_peers;
    CNameIndex m_names; // m_peers by name
    // Accepted connections that have not logged in, each with its admission deadline running.
    std::map<ConnectionKey, std::unique_ptr<CPeerLink>> m_pending;
    // The running admission deadlines by timer. A connection refused for a wrong password keeps
    // its deadline after it has been ended: accepting resumes early only when the deadline
    // passes, so a wrong guess does not buy a faster next attempt.
    std::map<TimerId, ConnectionKey> m_deadlines;
    std::set<TimerId> m_freeTimers; // ids below m_nNextTimer whose deadline is over
    TimerId m_nNextTimer = kFirstAdmissionTimer;

    int m_nEventDepth = 0;
    std::vector<std::unique_ptr<CPeerLink>> m_retired; // released when the current event ends

    // Per-source pacing. The listener accepts while the limits allow, and every connection's
    // address decides whether it is greeted at once or held until that address's pause is over.
    std::map<ConnectionKey, HeldConnection> m_held;
    std::map<std::string, SourceState> m_sources;
    std::map<ConnectionKey, std::string> m_sourceOf; // waiting, admitted, or with a deadline running
    std::map<TimerId, std::string> m_pauses;         // the running pauses by timer
    bool m_bAccepting = true;                        // what the listener was last told
    bool m_bAcceptRetry = false;                     // a failed accept waits for the accept timer
};
