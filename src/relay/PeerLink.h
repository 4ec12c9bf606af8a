#pragma once
// What the relay core needs of one accepted connection. The core owns each link; destroying the
// link closes the connection if it is still open.

#include "LinkFigures.h"

#include "wire/Transfer.h"

#include <cstddef>
#include <cstdint>
#include <string>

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
    // What the link can tell of itself now, for the status.
    virtual LinkFigures Figures() const
    {
        LinkFigures figures;
        figures.m_remote.m_strAddress = GetRemoteAddress();
        figures.m_nQueuedBytes = QueuedBytes();
        return figures;
    }
};
