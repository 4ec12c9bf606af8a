#pragma once
// The events that drive the relay core. The listening side, the connections and the timers report
// them, one at a time, on the relay's one thread.

#include "CloseReason.h"
#include "PeerLink.h"

#include "wire/Packet.h"

#include <cstdint>

using TimerId = uint64_t;

class CRelayEvents {
public:
    virtual ~CRelayEvents() = default;
    // A connection is waiting on the listening socket (reported only while accepting).
    virtual void OnAcceptReady() = 0;
    // One whole frame (prefix included) has arrived on the connection. Reported once per frame, in
    // arrival order. A null frame carries no record.
    virtual void OnFrame(ConnectionKey nKey, const SharedFrame& frame) = 0;
    // The same, for a frame the connection's own thread has already deciphered and decoded into
    // packet with DecodeFrame, under the frame limit the link was last given (so that decoding,
    // the costly part, runs beside the core instead of on its thread). The default decodes again.
    virtual void OnDecodedFrame(ConnectionKey nKey, const SharedFrame& frame, const CPacket& packet)
    {
        (void)packet;
        OnFrame(nKey, frame);
    }
    // The connection has ended: the peer closed it, or it failed (pReason then says why; null for
    // an ordinary close). The link is already shut down and closed. No event of a link follows its
    // End or its destruction.
    virtual void OnClosed(ConnectionKey nKey, const CloseReason* pReason) = 0;
    // A timer that the core set has fired. Timers are one-shot for the core's purposes: the core
    // kills each one as it handles it.
    virtual void OnTimer(TimerId nId) = 0;
};
