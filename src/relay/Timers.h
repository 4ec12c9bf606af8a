#pragma once
// Timers by id, owned by the host and reported through CRelayEvents::OnTimer.

#include "RelayEvents.h"

class CTimers {
public:
    virtual ~CTimers() = default;
    // Sets the timer, or restarts it with the new interval when it is already set. An interval of
    // 0 fires it after the events already waiting.
    virtual void SetTimer(TimerId nId, int nMilliseconds) = 0;
    virtual void KillTimer(TimerId nId) = 0;
};
