#pragma once
// What the relay core needs of one accepted connection. The core owns each link; destroying the
// link closes the connection if it is still open.

#include "wire/Transfer.h"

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
    // The largest frame accepted from the peer from now on (raised once the peer has logged in).
    virtual void SetMaxFrameBytes(uint32_t nMaxFrameBytes) = 0;
};
