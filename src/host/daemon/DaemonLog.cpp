/*
 * Turns a level and a text into one output line and writes it to the stream given at construction.
 * StyleFor picks the style, and Format and WriteBare begin the line to suit it. Write takes the
 * time and leaves the wording to Format, so a caller with a fixed time can get the same line.
 */
#include "host/daemon/DaemonLog.h"

#include "host/Printable.h"

#include <cinttypes>
#include <sys/stat.h>

namespace {

// The journal's priorities (syslog's): 3 err, 4 warning, 6 info, 7 debug.
char JournalPriority(LogLevel level)
{
    switch (level) {
    case LogLevel::Error:
        return '3';
    case LogLevel::Warn:
        return '4';
    case LogLevel::Info:
        return '6';
    case LogLevel::Debug:
        return '7';
    }
    return '6';
}

} // namespace

std::optional<LogLevel> ParseLogLevel(std::string_view strName)
{
    // Compares with LogLevelName, so the two cannot drift apart; the match is exact, and "Info"
    // gives nothing.
    for (const LogLevel level : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug})
        if (strName == LogLevelName(level))
            return level;
    return std::nullopt;
}

const char* LogLevelName(LogLevel level)
{
    switch (level) {
    case LogLevel::Error:
        return "error";
    case LogLevel::Warn:
        return "warn";
    case LogLevel::Info:
        return "info";
    case LogLevel::Debug:
        return "debug";
    }
    return "info";
}

CDaemonLog::Style CDaemonLog::StyleFor(std::FILE* pOut, const char* pszJournalStream)
{
    // Each doubt on the way (no variable, an unreadable one, a failed fstat) ends in timestamps,
    // so that lines are not left without a time.
    if (!pszJournalStream || !pOut)
        return Style::Timestamped;
    uintmax_t nDevice = 0;
    uintmax_t nInode = 0;
    if (std::sscanf(pszJournalStream, "%" SCNuMAX ":%" SCNuMAX, &nDevice, &nInode) != 2)
        return Style::Timestamped;
    struct stat status {};
    if (fstat(fileno(pOut), &status) != 0)
        return Style::Timestamped;
    return static_cast<uintmax_t>(status.st_dev) == nDevice && static_cast<uintmax_t>(status.st_ino) == nInode
               ? Style::Journal
               : Style::Timestamped;
}

std::string CDaemonLog::Format(LogLevel level, std::string_view strText, std::timespec now) const
{
    std::string strLine;
    if (m_style == Style::Journal) {
        strLine = "<";
        strLine += JournalPriority(level);
        strLine += '>';
    } else {
        std::tm local{};
        localtime_r(&now.tv_sec, &local);
        char szTime[40];
        const size_t nLength = std::strftime(szTime, sizeof szTime, "%Y-%m-%d %H:%M:%S", &local);
        // Goes on over strftime's end mark: date and time take 19 characters, and 123456789 ns /
        // 1000000 gives ".123 ".
        std::snprintf(szTime + nLength, sizeof szTime - nLength, ".%03ld ", now.tv_nsec / 1000000);
        strLine = szTime;
        strLine += LogLevelName(level);
        strLine += ": ";
    }
    strLine += Printable(std::string(strText));
    return strLine;
}

void CDaemonLog::Write(LogLevel level, std::string_view strText) const
{
    // A smaller level is more severe: at Info, Error, Warn and Info pass and Debug does not.
    if (!Enabled(level))
        return;
    std::timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::string strLine = Format(level, strText, now);
    std::fprintf(m_pOut, "%s\n", strLine.c_str());
    // Flushed at once, so that a line is not left in the stdio buffer if the process ends
    // abruptly.
    std::fflush(m_pOut);
}

void CDaemonLog::WriteBare(LogLevel level, std::string_view strText) const
{
    if (!Enabled(level))
        return;
    std::string strLine;
    if (m_style == Style::Journal) {
        strLine = "<";
        strLine += JournalPriority(level);
        strLine += '>';
    }
    strLine += Printable(std::string(strText));
    std::fprintf(m_pOut, "%s\n", strLine.c_str());
    std::fflush(m_pOut);
}
