#pragma once
// Ports for tests that run at the same time: a port nobody listens on right now, and a holder that
// keeps a port busy.

#include <cstdint>

// A port that was free a moment ago on every local address (the kernel's choice for port 0). Another
// program may still take it before the caller binds it: callers that start a relay retry.
uint16_t FindFreePort();

// Listens on a port of every local address until destroyed, so that binding it fails.
class CPortHolder {
public:
    CPortHolder();
    ~CPortHolder();
    CPortHolder(const CPortHolder&) = delete;
    CPortHolder& operator=(const CPortHolder&) = delete;

    uint16_t Port() const { return m_nPort; }

private:
    int m_nFd = -1;
    uint16_t m_nPort = 0;
};

// True when a fresh socket can bind the port on every local address (nobody listens there).
bool PortIsFree(uint16_t nPort);
