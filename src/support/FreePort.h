#pragma once
// TCP ports for programs and tests that must name one before anything listens on it: a port nobody
// listens on right now, a check that one is free, and a holder that keeps one busy.

#include <cstdint>

// A port from 1025 up that was free a moment ago on every local address (the kernel's choice for
// port 0, from its ephemeral range); 0 when none could be had.
// Another program may still take it before the caller binds it, so callers that start a relay on it
// retry with another when the relay reports the port in use.
uint16_t FindFreePort();

// True when a fresh socket can bind the port on every local address (nobody listens there).
bool PortIsFree(uint16_t nPort);

// A blocking TCP connection to 127.0.0.1:nPort (close-on-exec); -1 when it could not be made.
int ConnectToLoopback(uint16_t nPort);

// Listens on a port of every local address until destroyed, so that binding it fails.
class CPortHolder {
public:
    CPortHolder();
    ~CPortHolder();
    CPortHolder(const CPortHolder&) = delete;
    CPortHolder& operator=(const CPortHolder&) = delete;

    // 0 when no port could be held.
    uint16_t Port() const { return m_nPort; }

private:
    int m_nFd = -1;
    uint16_t m_nPort = 0;
};
