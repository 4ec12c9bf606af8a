#pragma once
// How much of the event loop's time building the status pages may take. Building one reads every
// peer on the core's thread, the thread that also forwards every frame, so a flood of requests
// would hold up every session. Each build's cost is spent from a budget that refills at a fixed
// share of the time that passes; while it lasts every request gets a page built for it (as fresh
// as before), once it is spent a request gets the page built last. Pure: the caller gives the
// times, so a test holds the clock.

#include <chrono>

class CBuildBudget {
public:
    using Clock = std::chrono::steady_clock;

    // dShare of the time that passes, up to burst saved.
    CBuildBudget(double dShare, Clock::duration burst) : m_dShare(dShare), m_burst(burst), m_left(burst) {}

    // Whether a build may run at now (what is left of the budget, refilled up to now).
    bool MayBuild(Clock::time_point now);
    // A build took this long.
    void Spend(Clock::duration cost) { m_left -= cost; }

private:
    double m_dShare;
    Clock::duration m_burst;
    Clock::duration m_left;
    Clock::time_point m_refilled{};
    bool m_bStarted = false;
};
