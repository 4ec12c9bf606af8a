#pragma once
// The debug trace: a printf-style line for the developer, written to standard error.
// Nothing reads it; the codec writes its one error line through it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

void DebugTrace(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));

// Where traced text goes instead of standard error (tests capture it). An empty sink restores
// standard error. Returns the sink that was in place. Sinks run under the trace's lock: a sink must
// not trace itself.
using DebugTraceSink = std::function<void(std::string_view)>;
DebugTraceSink SetDebugTraceSink(DebugTraceSink sink);

// Lets one line through per interval and counts those held back in between, for a trace line that
// outside input can cause at will. Not thread-safe; its user holds a lock.
class CTraceLimiter {
public:
    using Clock = std::chrono::steady_clock;

    explicit CTraceLimiter(Clock::duration interval) : m_interval(interval) {}

    // Whether the occurrence at tmNow gets a line. When it does, nRepeats says how many
    // occurrences the line stands for (this one and those held back since the last line).
    bool Admit(Clock::time_point tmNow, uint64_t& nRepeats);
    // The occurrences held back since the last line, now reported: returns their number and
    // forgets them; the next occurrence gets a line at once.
    uint64_t TakeHeldBack();
    void SetInterval(Clock::duration interval);

private:
    Clock::duration m_interval;
    bool m_bLineWritten = false;
    Clock::time_point m_tmLastLine{};
    uint64_t m_nHeldBack = 0;
};
