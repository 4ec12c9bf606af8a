#pragma once
// The number each greeted connection gets. Start-up seeds the counter from the local time
// (YYYYMMDDhhmmss); every greeting takes its value and adds 1. The host owns the counter and
// hands it to the core, so a relay stopped and started again in one process goes on counting.

#include <cstdint>
#include <ctime>

class CConnectionCounter {
public:
    explicit CConnectionCounter(int64_t nFirst = 0) : m_nNext(nFirst) {}
    // The number for the connection greeted now; the next one gets one more.
    uint64_t Take() { return static_cast<uint64_t>(m_nNext++); }
    int64_t Next() const { return m_nNext; }

private:
    int64_t m_nNext;
};

// The local time written as the decimal number YYYYMMDDhhmmss.
int64_t ConnectionSeedFromLocalTime(const std::tm& localTime);
