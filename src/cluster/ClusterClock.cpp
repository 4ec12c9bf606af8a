/*
 * Turns steady clock readings into whole milliseconds.
 */
#include "cluster/ClusterClock.h"

#include <chrono>

int64_t CSteadyClusterClock::NowMs() const
{
    // The epoch is unspecified, so only differences mean anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
