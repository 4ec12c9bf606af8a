#pragma once
// The events that drive the relay core. The listening side, the connections and the timers report
// them, one at a time, on the relay's one thread.

#include "PeerLink.h"

#include <cstdint>

using TimerId = uint64_t;

class CRelayEvents {
public:
    virtual ~CRelayEvents() = default;
    // A connection is waiting on the listening socket (reported only while accepting).
    virtual void OnAcceptReady() = 0;
    // One whole frame has arrived on the connection; its TakeFrame returns it. Reported once per
    // frame, in arrival order.
    virtual void OnMessage(ConnectionKey nKey) = 0;
    // The connection has ended: the peer closed it, or it failed (pszReason then says why, for the
    // activity log; null for an ordinary close). The link is already shut down and closed; the core
    // may destroy it during this call, and the reporter touches nothing of it afterwards.
    virtual void OnClosed(ConnectionKey nKey, const char* pszReason) = 0;
    // A timer that the core set has fired. Timers are one-shot for the core's purposes: the core
    // kills each one as it handles it.
    virtual void OnTimer(TimerId nId) = 0;
};
