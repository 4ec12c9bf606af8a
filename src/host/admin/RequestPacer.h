#pragma once
// How often the admin endpoint answers a page that is built from the relay's state (/status,
// /metrics): every answer takes the event loop's time (accepting, reading, building, writing), the
// loop the sessions' frames go through too, so a client asking without pause would hold up every
// session. A token bucket: up to nBurst answers at once, then nPerSecond; a request past it waits
// its turn (within its deadline). Pure: the caller gives the times, so a test holds the clock.

#include <chrono>

class CRequestPacer {
public:
    using Clock = std::chrono::steady_clock;

    CRequestPacer(double dPerSecond, double dBurst) : m_dPerSecond(dPerSecond), m_dBurst(dBurst), m_dTokens(dBurst) {}

    // Takes a turn at now if one is free.
    bool Take(Clock::time_point now);
    // When the next turn is free (now when one is).
    Clock::time_point NextTurn(Clock::time_point now);

private:
    void Refill(Clock::time_point now);

    double m_dPerSecond;
    double m_dBurst;
    double m_dTokens;
    Clock::time_point m_refilled{};
    bool m_bStarted = false;
};
