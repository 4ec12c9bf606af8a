#pragma once
// The relay core: the peer table, admission, routing, departures and timers. It does no I/O of its
// own: it is driven through CRelayEvents and acts through the interfaces it is handed.
//
// (Interface sketch; the implementation fills in the private part.)

#include "Listener.h"
#include "OperatorConsole.h"
#include "PeerInfo.h"
#include "PresenceRecords.h"
#include "RelayEvents.h"
#include "RelayLimits.h"
#include "Timers.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

class CRelayCore : public CRelayEvents {
public:
    CRelayCore(CListener& listener, CTimers& timers, COperatorConsole& console,
               CPresenceRecords& presence, RelayLimits limits = {});
    ~CRelayCore() override;

    // The port and password the relay serves with (shown again by ShowSettings; the password's
    // digest is what peers must prove). Called by Start before accepting begins.
    void SetCredentials(uint32_t nPort, const std::string& strPassword);
    // Ends every connection, admitted or waiting for login, without a message; deletes the
    // presence records of the dropped peers; empties the table and the server list.
    void Stop();

    // One line per admission, refusal (with its reason), departure and ended connection. Never a
    // password, a digest or the key input.
    using ActivityLog = std::function<void(const std::string&)>;
    void SetActivityLog(ActivityLog log);

    void OnAcceptReady() override;
    void OnMessage(ConnectionKey nKey) override;
    void OnClosed(ConnectionKey nKey, const char* pszReason) override;
    void OnTimer(TimerId nId) override;

    const std::map<ConnectionKey, PeerInfo>& Peers() const;
    size_t PendingCount() const; // accepted connections that have not logged in
};
