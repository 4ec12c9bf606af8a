#pragma once
// What the relay core needs of one accepted connection. The core owns each link; destroying the
// link closes the connection if it is still open.

#include "LinkFigures.h"

#include "wire/Transfer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CPeerLink;

// Where a peer's frames of the bulk kinds go while nothing changes, as the core would route them:
// a server's PK_SERVER_TEXT, PK_SERVER_DATA and PK_SERVER_BUFFERS naming it (m_strServer) to its
// viewers, and a viewer's PK_EVENTS naming m_strEventsServer to that server. Empty names: those
// frames are the core's to route. A link may pass such frames on without the core, as long as
// it keeps every frame of the peer in order with what the core routes, and drops a frame the core
// can no longer have routed (its sender or recipient ended).
struct DirectRoute {
    std::string m_strServer;
    std::vector<CPeerLink*> m_viewers;
    std::string m_strEventsServer;
    CPeerLink* m_pEventsServer = nullptr;

    bool operator==(const DirectRoute&) const = default;
};

// Every accepted connection gets the next number; the peer table is ordered by it, so table order
// is accept order.
using ConnectionKey = uint64_t;

class CPeerLink : public CMessageLink {
public:
    // Shuts the connection down in both directions and closes it. No event follows, and frames not
    // yet sent are dropped.
    virtual void End() = 0;
    // The relay-side IPv4 address of the connection, dotted decimal, no port; empty if unknown.
    virtual std::string GetLocalAddress() const = 0;
    // The peer's own address (IPv4 dotted decimal, or IPv6 text), no port; empty if unknown.
    virtual std::string GetRemoteAddress() const = 0;
    // The peer's own address and port as accept gave them ("192.0.2.1:40000",
    // "[2001:db8::1]:40000"), for the log; empty if unknown.
    virtual std::string GetRemoteEndpoint() const { return {}; }
    // The source the connection is paced and counted with: the peer's address, or the network
    // its address belongs to when sources are grouped by prefix ("2001:db8:1:2::/64"); taken at
    // accept, so it is known after the connection closes too. Empty if unknown.
    virtual std::string GetSource() const = 0;
    // Bytes queued for the peer and not yet sent (a stop that drains waits for them).
    virtual size_t QueuedBytes() const { return 0; }
    // The peer's login is admitted: frames up to nMaxFrameBytes are accepted from it from now on.
    // A link reads nothing behind a login until the core has answered it with Admit or End (so
    // the new limit holds from the very next frame); the core answers every login it has been
    // given, at once or, when the answer waits for something else, once it has it.
    virtual void Admit(uint32_t nMaxFrameBytes) = 0;
    // While held the connection is not read: what the peer sends waits in its socket (and so, as
    // the kernel's buffers fill, with the peer), frames already read still arrive, and releasing
    // reads on from where it stopped. A hold does not count against the peer's timeouts. It
    // combines with any other reason the link has not to read; calls are not counted (the last
    // one holds).
    virtual void HoldReading(bool bHold) { (void)bHold; }
    // The peer's frames that match the route may go to its recipients without the core, from the
    // next frame on; the last route given holds. A link that cannot forward hands every frame to
    // the core, as before.
    virtual void SetDirectRoute(const DirectRoute& route) { (void)route; }
    // What the link can tell of itself now, for the status.
    virtual LinkFigures Figures() const
    {
        LinkFigures figures;
        figures.m_remote.m_strAddress = GetRemoteAddress();
        figures.m_nQueuedBytes = QueuedBytes();
        return figures;
    }
};
