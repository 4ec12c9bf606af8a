#pragma once
// The core's timers on the event loop: one single-shot QTimer per id, made on first use.

#include "relay/RelayEvents.h"
#include "relay/Timers.h"

#include <QTimer>

#include <map>
#include <memory>

class CEventTimers : public CTimers {
public:
    explicit CEventTimers(CRelayEvents& events);
    ~CEventTimers() override;

    CEventTimers(const CEventTimers&) = delete;
    CEventTimers& operator=(const CEventTimers&) = delete;

    void SetTimer(TimerId nId, int nMilliseconds) override;
    void KillTimer(TimerId nId) override;
    bool IsActive(TimerId nId) const;

private:
    CRelayEvents& m_events;
    std::map<TimerId, std::unique_ptr<QTimer>> m_timers;
};
