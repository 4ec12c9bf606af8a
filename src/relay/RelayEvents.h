#pragma once
// The events that drive the relay core. The listening side, the connections and the timers report
// them, one at a time, on the relay's one thread.

#include "PeerLink.h"

#include "wire/Packet.h"

#include <cstdint>

using TimerId = uint64_t;

class CRelayEvents {
public:
    virtual ~CRelayEvents() = default;
    // A connection is waiting on the listening socket (reported only while accepting).
    virtual void OnAcceptReady() = 0;
    // One whole frame (prefix included) has arrived on the connection, with its record: the frame
    // deciphered and decoded by ReceivePacket under the frame limit the link had when the frame
    // came in (the login limit until the core admits the peer), on the connection's own thread
    // so that decoding, the costly part, runs beside the core. Reported once per frame, in arrival
    // order. A null frame comes with an empty record.
    virtual void OnMessage(ConnectionKey nKey, const SharedFrame& frame, const CPacket& packet) = 0;
    // The connection has ended: the peer closed it, or it failed (pszReason then says why, for the
    // activity log; null for an ordinary close). The link is already shut down and closed. No event
    // of a link follows its End or its destruction.
    virtual void OnClosed(ConnectionKey nKey, const char* pszReason) = 0;
    // A timer that the core set has fired. Timers are one-shot for the core's purposes: the core
    // kills each one as it handles it.
    virtual void OnTimer(TimerId nId) = 0;
};
