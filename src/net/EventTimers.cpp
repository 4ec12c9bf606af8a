#include "net/EventTimers.h"

#include <algorithm>

CEventTimers::CEventTimers(CRelayEvents& events) : m_events(events)
{
}

CEventTimers::~CEventTimers() = default;

void CEventTimers::SetTimer(TimerId nId, int nMilliseconds)
{
    std::unique_ptr<QTimer>& pTimer = m_timers[nId];
    if (!pTimer) {
        pTimer = std::make_unique<QTimer>();
        pTimer->setSingleShot(true);
        // The core's intervals are exact deadlines (the admission limit, the accept pause); a
        // coarse timer may be off by 5 %.
        pTimer->setTimerType(Qt::PreciseTimer);
        QObject::connect(pTimer.get(), &QTimer::timeout, pTimer.get(), [this, nId] { m_events.OnTimer(nId); });
    }
    // start() restarts a running timer; an interval of 0 fires once the events already waiting
    // have been handled.
    pTimer->start(std::max(nMilliseconds, 0));
}

void CEventTimers::KillTimer(TimerId nId)
{
    if (auto it = m_timers.find(nId); it != m_timers.end())
        it->second->stop();
}

bool CEventTimers::IsActive(TimerId nId) const
{
    auto it = m_timers.find(nId);
    return it != m_timers.end() && it->second->isActive();
}
