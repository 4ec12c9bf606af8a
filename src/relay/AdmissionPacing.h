#pragma once
// When the relay takes connections and greets them: the accept pause after each accept, the
// admission deadline of each greeted connection (which, when it passes, also lets the next
// connection in early) and, per source, the bounds on connections waiting for their login. The
// core tells it what became of each connection; it drives the listener's accepting and owns its
// timers, and never sees a frame, a link or the table.
//
// Two forms. Global (the factory behaviour): every accept pauses accepting for everyone. Per
// source: the same pause and deadline hold back only further connections from the same source;
// the listener accepts while the limits allow, and a connection whose source is paused is held,
// not greeted, until the pause is over: for that source it is as if the connection were still
// waiting to be accepted.

#include "Listener.h"
#include "RelayCounters.h"
#include "RelayLimits.h"
#include "Timers.h"

#include <map>
#include <memory>
#include <set>
#include <string>

// What pacing asks of the core.
class CPacingHost {
public:
    virtual ~CPacingHost() = default;
    // Whether the table has room for another peer.
    virtual bool HasRoom() const = 0;
    // A held connection's turn has come: the core greets it now (and says so with Greeted).
    virtual void GreetHeld(ConnectionKey nKey) = 0;
    // The greeted connection's admission deadline passed with its login not decided: the core
    // ends it.
    virtual void DeadlinePassed(ConnectionKey nKey) = 0;
};

// What to do with a connection just taken from the listener.
struct AcceptDecision {
    enum class Verdict {
        Greet,  // now
        Hold,   // until its source's turn (GreetHeld)
        Refuse, // end it unheard; m_strWhy says why
    };
    Verdict m_verdict = Verdict::Greet;
    std::string m_strWhy;
    // A waiting connection of another source to end unheard first, to make room; 0 when none.
    // Pacing has forgotten it already: ending it resumes nothing early.
    ConnectionKey m_nShed = 0;
    std::string m_strShedWhy;
};

class CAdmissionPacing {
public:
    // The accept timer: started at each accept and after anything that frees a place, it resumes
    // accepting while the table has room.
    static constexpr TimerId kAcceptTimer = 2;
    // Each greeted connection has its own admission deadline, a timer of its own, and each
    // source's pause one too. Ids start above the accept timer's and are used again once their
    // timer is over, so the ids in use stay as few as the connections and pauses at one time.
    static constexpr TimerId kFirstAdmissionTimer = kAcceptTimer + 1;

    // The form the limits ask for.
    static std::unique_ptr<CAdmissionPacing> Make(const RelayLimits& limits, CListener& listener, CTimers& timers,
                                                  CPacingHost& host, RelayCounters& counters);
    virtual ~CAdmissionPacing() = default;
    CAdmissionPacing(const CAdmissionPacing&) = delete;
    CAdmissionPacing& operator=(const CAdmissionPacing&) = delete;

    // Before the listener is asked for a connection.
    virtual void BeforeAccept() = 0;
    // The listener gave no connection.
    virtual void AcceptFailed() = 0;
    // nKey was taken; strSource is its link's source.
    virtual AcceptDecision Accepted(ConnectionKey nKey, const std::string& strSource) = 0;
    // nKey was sent its greeting: its admission deadline starts.
    virtual void Greeted(ConnectionKey nKey);
    // A login with the wrong password ended nKey. Its deadline runs on, and its source waits on
    // it: a wrong guess does not buy a faster next attempt.
    virtual void WrongPassword(ConnectionKey nKey);
    // nKey's login proved the password: its deadline stops. It is waiting still until Admitted or
    // Refused (a login whose answer takes time, a name claimed elsewhere say, holds its place).
    virtual void PasswordProven(ConnectionKey nKey);
    // nKey is in the table; once it leaves, its source may be greeted again early.
    virtual void Admitted(ConnectionKey nKey);
    // nKey's login was refused after its password was proven (name taken, table full); nothing
    // resumes early for it.
    virtual void Refused(ConnectionKey nKey);
    // nKey is gone: closed before its login, or an admitted peer departed. Accepting resumes early.
    virtual void Left(ConnectionKey nKey) = 0;
    // Whether the timer was one of pacing's (then it has been handled).
    bool OnTimer(TimerId nId);
    // After every event of the core: the listener follows the limits.
    virtual void UpdateAccepting() {}
    // Kills every timer and forgets every connection; a fresh listening socket accepts.
    virtual void Stop();

    // The timer of the connection's admission deadline; 0 when none is running for it.
    TimerId AdmissionTimerOf(ConnectionKey nKey) const;
    // Accepted connections held back by their source, not yet greeted.
    virtual size_t HeldCount() const { return 0; }

protected:
    CAdmissionPacing(const RelayLimits& limits, CListener& listener, CTimers& timers, CPacingHost& host,
                     RelayCounters& counters);

    virtual void OnAcceptTimer() = 0;
    // The deadline is over (it has been stopped); the core has ended the connection if it was
    // still waiting.
    virtual void OnDeadlineOver(ConnectionKey nKey) = 0;
    // A timer of pacing's that is neither the accept timer nor a deadline.
    virtual bool OnOtherTimer(TimerId) { return false; }

    TimerId TakeTimerId();
    void GiveBackTimerId(TimerId nId);
    void StopDeadline(ConnectionKey nKey);

    const RelayLimits m_limits;
    CListener& m_listener;
    CTimers& m_timers;
    CPacingHost& m_host;
    RelayCounters& m_counters;

private:
    // The running admission deadlines, by timer and by connection. A connection refused for a
    // wrong password keeps its deadline after it has been ended.
    std::map<TimerId, ConnectionKey> m_deadlines;
    std::map<ConnectionKey, TimerId> m_deadlineOf;
    std::set<TimerId> m_freeTimers; // ids below m_nNextTimer whose timer is over
    TimerId m_nNextTimer = kFirstAdmissionTimer;
};
