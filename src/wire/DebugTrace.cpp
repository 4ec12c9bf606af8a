/*
 * Formats a trace line and hands it to the current sink or to standard error, and decides which
 * repeated occurrences deserve a line. One mutex guards both the sink and the output, so lines
 * from several threads do not mix. The limiter is separate: its user asks it before tracing.
 */
#include "wire/DebugTrace.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

static std::mutex& SinkMutex()
{
    static std::mutex mutex;
    return mutex;
}

static DebugTraceSink& CurrentSink()
{
    static DebugTraceSink sink;
    return sink;
}

void DebugTrace(const char* pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    // Measuring consumes an argument list, so it works on a copy and leaves args for the real
    // formatting.
    va_list argsForLength;
    va_copy(argsForLength, args);
    const int nLength = std::vsnprintf(nullptr, 0, pszFormat, argsForLength);
    va_end(argsForLength);
    if (nLength < 0) {
        va_end(args);
        return;
    }
    // vsnprintf writes a terminator, so the buffer holds one byte more than the text.
    std::string strText(static_cast<size_t>(nLength) + 1, '\0');
    std::vsnprintf(strText.data(), strText.size(), pszFormat, args);
    va_end(args);
    strText.resize(static_cast<size_t>(nLength));

    std::lock_guard lock(SinkMutex());
    if (CurrentSink()) {
        CurrentSink()(strText);
    } else {
        std::fwrite(strText.data(), 1, strText.size(), stderr);
        std::fflush(stderr);
    }
}

DebugTraceSink SetDebugTraceSink(DebugTraceSink sink)
{
    std::lock_guard lock(SinkMutex());
    return std::exchange(CurrentSink(), std::move(sink));
}

// If one line is written and four occurrences follow within the interval, the next one after it is
// admitted with nRepeats 5. The interval runs from the last line written, so held-back occurrences
// do not extend it.
bool CTraceLimiter::Admit(Clock::time_point tmNow, uint64_t& nRepeats)
{
    if (m_bLineWritten && tmNow - m_tmLastLine < m_interval) {
        ++m_nHeldBack;
        return false;
    }
    nRepeats = m_nHeldBack + 1;
    m_nHeldBack = 0;
    m_bLineWritten = true;
    m_tmLastLine = tmNow;
    return true;
}

uint64_t CTraceLimiter::TakeHeldBack()
{
    m_bLineWritten = false;
    return std::exchange(m_nHeldBack, 0);
}

void CTraceLimiter::SetInterval(Clock::duration interval)
{
    m_interval = interval;
    m_bLineWritten = false;
    m_nHeldBack = 0;
}
