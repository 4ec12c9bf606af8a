// Per-source pacing: the accept pause and the admission deadline of one source hold back only
// further connections from that source. The listening socket cannot tell a waiting connection's
// source before taking it, so accepting goes on while the limits allow, and a connection whose
// source is paused is held, not greeted, until the pause is over.
//
// The connections waiting for their login (held or greeted) are bounded per source and in total.
// When the total is reached, the source with the most waiting gives up its newest connection to a
// newcomer from a source with fewer: holding the whole pool with silent connections then keeps no
// other source from its greeting, and costs the sources that do it their own connections.

#include "relay/AdmissionPacing.h"

#include <algorithm>
#include <deque>
#include <vector>

namespace {

class CSourcePacing : public CAdmissionPacing {
public:
    CSourcePacing(const RelayLimits& limits, CListener& listener, CTimers& timers, CPacingHost& host,
                  RelayCounters& counters)
        : CAdmissionPacing(limits, listener, timers, host, counters)
    {
    }

    void BeforeAccept() override {}

    // A failed accept (descriptors exhausted, say) is tried again shortly, not at once.
    void AcceptFailed() override
    {
        m_bAcceptRetry = true;
        m_timers.SetTimer(kAcceptTimer, kAcceptRetryMs);
    }

    AcceptDecision Accepted(ConnectionKey nKey, const std::string& strSource) override
    {
        AcceptDecision decision;
        Source& source = m_sources[strSource];
        const size_t nWaiting = source.Waiting();
        if (nWaiting >= PerSourceBound()) {
            decision.m_verdict = AcceptDecision::Verdict::Refuse;
            decision.m_strWhy = std::to_string(nWaiting) + " connections from that address are waiting already";
            DropIdleSource(strSource);
            return decision;
        }
        if (m_nHeld + m_nWaiting >= TotalBound()) {
            const auto victim = SourceWithMostWaiting();
            // Only a source with more waiting than the newcomer's would then have gives one up;
            // otherwise the newcomer is the one past the bound.
            if (victim == m_sources.end() || victim->second.Waiting() <= nWaiting + 1) {
                decision.m_verdict = AcceptDecision::Verdict::Refuse;
                decision.m_strWhy = "the " + std::to_string(m_nHeld + m_nWaiting) +
                                    " connections waiting for login are as many as allowed";
                DropIdleSource(strSource);
                return decision;
            }
            decision.m_strShedWhy = "its address has the most connections waiting for login (" +
                                    std::to_string(victim->second.Waiting()) + ") and " +
                                    std::to_string(m_nHeld + m_nWaiting) + " are waiting in all";
            decision.m_nShed = Shed(victim->second);
        }
        m_sourceOf[nKey] = strSource;
        if (source.m_nPauseTimer == 0 && source.m_held.empty() && m_host.HasRoom())
            return decision; // greeted now
        source.m_held.push_back(nKey);
        ++m_nHeld;
        decision.m_verdict = AcceptDecision::Verdict::Hold;
        return decision;
    }

    // The source's pause starts with each greeting, as accepting pauses with each accept.
    void Greeted(ConnectionKey nKey) override
    {
        const std::string& strSource = m_sourceOf.at(nKey);
        Source& source = m_sources[strSource];
        if (source.m_nPauseTimer == 0) {
            source.m_nPauseTimer = TakeTimerId();
            m_pauses[source.m_nPauseTimer] = strSource;
        }
        m_timers.SetTimer(source.m_nPauseTimer, m_limits.m_nAcceptPauseMs);
        source.m_waiting.insert(nKey);
        ++m_nWaiting;
        CAdmissionPacing::Greeted(nKey);
    }

    void WrongPassword(ConnectionKey nKey) override { NoLongerWaiting(nKey); }
    void Admitted(ConnectionKey nKey) override { NoLongerWaiting(nKey); }
    void Refused(ConnectionKey nKey) override
    {
        NoLongerWaiting(nKey);
        if (AdmissionTimerOf(nKey) == 0)
            m_sourceOf.erase(nKey);
    }

    void Left(ConnectionKey nKey) override
    {
        const auto found = m_sourceOf.find(nKey);
        if (found != m_sourceOf.end()) {
            Source& source = m_sources[found->second];
            if (auto held = std::find(source.m_held.begin(), source.m_held.end(), nKey); held != source.m_held.end()) {
                // Never greeted: for its source it was still in the backlog.
                source.m_held.erase(held);
                --m_nHeld;
                const std::string strSource = found->second;
                m_sourceOf.erase(found);
                DropIdleSource(strSource);
                return;
            }
        }
        StopDeadline(nKey);
        NoLongerWaiting(nKey);
        AcceptAgainSoon(nKey);
        m_sourceOf.erase(nKey);
    }

    // The listener accepts while nothing failed, the table has room, a newcomer could find a place
    // among the waiting connections, and the records of sources are within their bound.
    void UpdateAccepting() override
    {
        bool bPoolOpen = m_nHeld + m_nWaiting < TotalBound();
        if (!bPoolOpen) {
            // Full: a newcomer finds a place only where a source can give one up.
            const auto most = SourceWithMostWaiting();
            bPoolOpen = most != m_sources.end() && most->second.Waiting() > 1;
        }
        const bool bAccept = !m_bAcceptRetry && m_host.HasRoom() && bPoolOpen && m_sources.size() < kMaxPacedSources;
        if (bAccept == m_bAccepting)
            return;
        m_bAccepting = bAccept;
        if (bAccept) {
            m_listener.ResumeAccepting();
        } else {
            m_listener.PauseAccepting();
            RelayCounters::Bump(m_counters.m_nAcceptPauses);
        }
    }

    void Stop() override
    {
        for (const auto& [nId, strSource] : m_pauses)
            m_timers.KillTimer(nId);
        m_pauses.clear();
        m_sources.clear();
        m_sourceOf.clear();
        m_nHeld = 0;
        m_nWaiting = 0;
        m_bAccepting = true;
        m_bAcceptRetry = false;
        CAdmissionPacing::Stop();
    }

    size_t HeldCount() const override { return m_nHeld; }

private:
    struct Source {
        TimerId m_nPauseTimer = 0;         // while the source's accept pause runs; 0 when over
        std::deque<ConnectionKey> m_held;  // accepted, not yet greeted, oldest first
        std::set<ConnectionKey> m_waiting; // greeted, login not yet decided
        size_t Waiting() const { return m_held.size() + m_waiting.size(); }
    };

    size_t PerSourceBound() const
    {
        return static_cast<size_t>(m_limits.m_nMaxPendingPerSource < 0 ? 0 : m_limits.m_nMaxPendingPerSource);
    }
    size_t TotalBound() const { return static_cast<size_t>(m_limits.m_nMaxPending < 0 ? 0 : m_limits.m_nMaxPending); }

    void OnAcceptTimer() override
    {
        m_timers.KillTimer(kAcceptTimer);
        m_bAcceptRetry = false;
        GreetWaitingSources();
    }

    void OnDeadlineOver(ConnectionKey nKey) override
    {
        NoLongerWaiting(nKey);
        AcceptAgainSoon(nKey);
        m_sourceOf.erase(nKey);
    }

    bool OnOtherTimer(TimerId nId) override
    {
        const auto pause = m_pauses.find(nId);
        if (pause == m_pauses.end())
            return false;
        const std::string strSource = pause->second;
        m_pauses.erase(pause);
        GiveBackTimerId(nId);
        if (auto source = m_sources.find(strSource); source != m_sources.end())
            source->second.m_nPauseTimer = 0;
        GreetWaitingSources();
        DropIdleSource(strSource);
        return true;
    }

    // Something freed a place or ended a wait: the accept timer runs at once, and the source's
    // pause is over.
    void AcceptAgainSoon(ConnectionKey nKey)
    {
        m_timers.SetTimer(kAcceptTimer, 0);
        if (auto found = m_sourceOf.find(nKey); found != m_sourceOf.end()) {
            if (auto source = m_sources.find(found->second);
                source != m_sources.end() && source->second.m_nPauseTimer != 0)
                m_timers.SetTimer(source->second.m_nPauseTimer, 0);
        }
    }

    // A greeted connection's login is decided, or it is gone: its source has one fewer waiting.
    void NoLongerWaiting(ConnectionKey nKey)
    {
        const auto found = m_sourceOf.find(nKey);
        if (found == m_sourceOf.end())
            return;
        const auto source = m_sources.find(found->second);
        if (source == m_sources.end() || source->second.m_waiting.erase(nKey) == 0)
            return;
        --m_nWaiting;
        DropIdleSource(found->second);
    }

    // Every source whose pause is over greets its oldest held connection, while the table has
    // room (accepting resumes only then). Greeting one may change the sources (what it sent
    // meanwhile is read at once), so each is looked up again.
    void GreetWaitingSources()
    {
        std::vector<std::string> ready;
        for (const auto& [strSource, source] : m_sources) {
            if (source.m_nPauseTimer == 0 && !source.m_held.empty())
                ready.push_back(strSource);
        }
        for (const std::string& strSource : ready) {
            if (!m_host.HasRoom())
                return;
            auto source = m_sources.find(strSource);
            if (source == m_sources.end() || source->second.m_nPauseTimer != 0 || source->second.m_held.empty())
                continue;
            const ConnectionKey nKey = source->second.m_held.front();
            source->second.m_held.pop_front();
            --m_nHeld;
            m_host.GreetHeld(nKey);
        }
    }

    std::map<std::string, Source>::iterator SourceWithMostWaiting()
    {
        auto most = m_sources.end();
        for (auto source = m_sources.begin(); source != m_sources.end(); ++source) {
            if (most == m_sources.end() || source->second.Waiting() > most->second.Waiting())
                most = source;
        }
        return most;
    }

    // Forgets the source's newest waiting connection (held before greeted) and returns it; its
    // source stays paused as it was.
    ConnectionKey Shed(Source& source)
    {
        ConnectionKey nKey = 0;
        if (!source.m_held.empty()) {
            nKey = source.m_held.back();
            source.m_held.pop_back();
            --m_nHeld;
        } else {
            nKey = *source.m_waiting.rbegin();
            source.m_waiting.erase(nKey);
            --m_nWaiting;
            StopDeadline(nKey);
        }
        m_sourceOf.erase(nKey);
        return nKey;
    }

    void DropIdleSource(const std::string& strSource)
    {
        const auto source = m_sources.find(strSource);
        if (source != m_sources.end() && source->second.m_nPauseTimer == 0 && source->second.Waiting() == 0)
            m_sources.erase(source);
    }

    // Per source. The listener accepts while the limits allow, and every connection's source
    // decides whether it is greeted at once or held until that source's pause is over.
    std::map<std::string, Source> m_sources;
    std::map<ConnectionKey, std::string> m_sourceOf; // held, waiting, admitted, or with a deadline running
    std::map<TimerId, std::string> m_pauses;         // the running pauses by timer
    size_t m_nHeld = 0;                              // over every source
    size_t m_nWaiting = 0;                           // over every source
    bool m_bAccepting = true;                        // what the listener was last told
    bool m_bAcceptRetry = false;                     // a failed accept waits for the accept timer
};

} // namespace

std::unique_ptr<CAdmissionPacing> MakeSourcePacing(const RelayLimits& limits, CListener& listener, CTimers& timers,
                                                   CPacingHost& host, RelayCounters& counters)
{
    return std::make_unique<CSourcePacing>(limits, listener, timers, host, counters);
}
