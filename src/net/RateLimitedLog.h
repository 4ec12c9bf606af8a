#pragma once
// Lines about what any peer can cause as often as it likes (a refused connection, say) go out at
// most once per interval; the ones held back in between are counted and the next line says how
// many. A flood then costs the log one line a second instead of one line per connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class CRateLimitedLog {
public:
    using Clock = std::chrono::steady_clock;
    using Sink = std::function<void(const std::string&)>;

    explicit CRateLimitedLog(Sink sink = {}, Clock::duration interval = std::chrono::seconds(1))
        : m_sink(std::move(sink)),
          m_interval(interval)
    {
    }

    void SetSink(Sink sink) { m_sink = std::move(sink); }

    // Writes the line unless one went out less than an interval before now.
    void Write(const std::string& strLine, Clock::time_point now = Clock::now())
    {
        if (!m_sink)
            return;
        if (m_bWritten && now - m_lastWrite < m_interval) {
            ++m_nHeldBack;
            return;
        }
        std::string strOut = strLine;
        if (m_nHeldBack > 0)
            strOut += " (" + std::to_string(m_nHeldBack) + " more like it not logged)";
        m_nHeldBack = 0;
        m_bWritten = true;
        m_lastWrite = now;
        m_sink(strOut);
    }

private:
    Sink m_sink;
    Clock::duration m_interval;
    bool m_bWritten = false;
    Clock::time_point m_lastWrite;
    uint64_t m_nHeldBack = 0;
};
