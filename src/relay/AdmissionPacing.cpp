// Admission pacing: what both forms share (the admission deadlines and the timer ids), and the
// global form.

#include "relay/AdmissionPacing.h"

#include <utility>

// Keeps the running deadlines in two maps that mirror each other, timer to connection and
// connection to timer, and takes timer ids from a recycled pool. Greeted starts a deadline,
// PasswordProven and Left stop it, and expiries enter at OnTimer, which tries the accept timer,
// then the deadlines, then the form's own hook. The global form has no state of its own: it works
// through the listener and the accept timer.
std::unique_ptr<CAdmissionPacing> MakeSourcePacing(const RelayLimits& limits, CListener& listener, CTimers& timers,
                                                   CPacingHost& host, RelayCounters& counters);

namespace {

// One connection at a time: every accept pauses accepting until the accept timer finds room, and
// whatever frees a place (a deadline passing, a connection or peer leaving) sets it off early.
class CGlobalPacing : public CAdmissionPacing {
public:
    CGlobalPacing(const RelayLimits& limits, CListener& listener, CTimers& timers, CPacingHost& host,
                  RelayCounters& counters)
        : CAdmissionPacing(limits, listener, timers, host, counters)
    {
    }

    void BeforeAccept() override
    {
        m_listener.PauseAccepting();
        RelayCounters::Bump(m_counters.m_nAcceptPauses);
        m_timers.SetTimer(kAcceptTimer, m_limits.m_nAcceptPauseMs);
    }
    void AcceptFailed() override {} // accepting resumes with the accept timer
    // The default decision greets at once and sheds nobody; the pause was already set in
    // BeforeAccept.
    AcceptDecision Accepted(ConnectionKey, const std::string&) override { return {}; }
    void Left(ConnectionKey nKey) override
    {
        StopDeadline(nKey);
        m_timers.SetTimer(kAcceptTimer, 0);
    }

private:
    void OnAcceptTimer() override
    {
        m_timers.KillTimer(kAcceptTimer);
        // With no room, accepting stays paused and no accept timer is left running; the next Left
        // or passed deadline sets it again.
        if (m_host.HasRoom())
            m_listener.ResumeAccepting();
    }
    void OnDeadlineOver(ConnectionKey) override { m_timers.SetTimer(kAcceptTimer, 0); }
};

} // namespace

std::unique_ptr<CAdmissionPacing> CAdmissionPacing::Make(const RelayLimits& limits, CListener& listener,
                                                         CTimers& timers, CPacingHost& host, RelayCounters& counters)
{
    if (limits.m_acceptPacing == AcceptPacing::PerSource)
        return MakeSourcePacing(limits, listener, timers, host, counters);
    return std::make_unique<CGlobalPacing>(limits, listener, timers, host, counters);
}

CAdmissionPacing::CAdmissionPacing(const RelayLimits& limits, CListener& listener, CTimers& timers, CPacingHost& host,
                                   RelayCounters& counters)
    : m_limits(limits),
      m_listener(listener),
      m_timers(timers),
      m_host(host),
      m_counters(counters)
{
}

void CAdmissionPacing::Greeted(ConnectionKey nKey)
{
    // Expects no deadline running for nKey: a second one would overwrite m_deadlineOf and leave
    // the first timer's entry where StopDeadline cannot find it.
    const TimerId nId = TakeTimerId();
    m_deadlines[nId] = nKey;
    m_deadlineOf[nKey] = nId;
    m_timers.SetTimer(nId, m_limits.m_nAdmissionTimeoutMs);
}

void CAdmissionPacing::WrongPassword(ConnectionKey)
{
}

void CAdmissionPacing::PasswordProven(ConnectionKey nKey)
{
    StopDeadline(nKey);
}

void CAdmissionPacing::Admitted(ConnectionKey)
{
}

void CAdmissionPacing::Refused(ConnectionKey)
{
}

bool CAdmissionPacing::OnTimer(TimerId nId)
{
    if (nId == kAcceptTimer) {
        OnAcceptTimer();
        return true;
    }
    if (auto deadline = m_deadlines.find(nId); deadline != m_deadlines.end()) {
        // Copied because StopDeadline erases the entry; stopping before the host is told means a
        // Left from inside DeadlinePassed finds no deadline.
        const ConnectionKey nKey = deadline->second;
        StopDeadline(nKey);
        m_host.DeadlinePassed(nKey);
        OnDeadlineOver(nKey);
        return true;
    }
    return OnOtherTimer(nId);
}

void CAdmissionPacing::Stop()
{
    for (const auto& [nId, nKey] : m_deadlines)
        m_timers.KillTimer(nId);
    m_deadlines.clear();
    m_deadlineOf.clear();
    // Must be emptied together with the counter's reset, or one id could be handed out twice, from
    // the set and from the counter.
    m_freeTimers.clear();
    m_nNextTimer = kFirstAdmissionTimer;
    m_timers.KillTimer(kAcceptTimer);
}

TimerId CAdmissionPacing::AdmissionTimerOf(ConnectionKey nKey) const
{
    const auto deadline = m_deadlineOf.find(nKey);
    return deadline == m_deadlineOf.end() ? 0 : deadline->second;
}

TimerId CAdmissionPacing::TakeTimerId()
{
    // The lowest free id goes first: with 3, 4 and 5 handed out and 4 given back, the next is 4,
    // then 6.
    if (m_freeTimers.empty())
        return m_nNextTimer++;
    return m_freeTimers.extract(m_freeTimers.begin()).value();
}

void CAdmissionPacing::GiveBackTimerId(TimerId nId)
{
    m_timers.KillTimer(nId);
    m_freeTimers.insert(nId);
}

void CAdmissionPacing::StopDeadline(ConnectionKey nKey)
{
    // Finding none is normal, as when an admitted peer leaves after PasswordProven stopped its
    // deadline.
    const auto deadline = m_deadlineOf.find(nKey);
    if (deadline == m_deadlineOf.end())
        return;
    const TimerId nId = deadline->second;
    m_deadlineOf.erase(deadline);
    m_deadlines.erase(nId);
    GiveBackTimerId(nId);
}
