#pragma once
// The monotonic time the directory's lease decisions are made on, in milliseconds; tests hand in
// one they move themselves.

#include <cstdint>

class CClusterClock {
public:
    virtual ~CClusterClock() = default;
    virtual int64_t NowMs() const = 0;
};

// std::chrono::steady_clock.
class CSteadyClusterClock : public CClusterClock {
public:
    int64_t NowMs() const override;
};
