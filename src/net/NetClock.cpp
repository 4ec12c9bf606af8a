/*
 * Supplies one stateless steady clock for the whole process, built on first use.
 */
#include "net/NetClock.h"

namespace {

class CSteadyClock : public CNetClock {
public:
    Clock::time_point Now() const override { return Clock::now(); }
};

} // namespace

const CNetClock& CNetClock::Steady()
{
    static const CSteadyClock clock;
    return clock;
}
