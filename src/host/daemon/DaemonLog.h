#pragma once
// The daemon's log on standard error: one line per event, at a level. Under systemd's journal
// (standard error is the stream named by JOURNAL_STREAM) a line starts with the journal's
// priority prefix ("<6>"), and the journal adds the time; anywhere else it starts with the local
// time and the level's name. Every line is made printable (host/Printable.h): names in it come
// from peers.

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

enum class LogLevel { Error, Warn, Info, Debug };

// "error", "warn", "info", "debug"; nothing for any other text.
std::optional<LogLevel> ParseLogLevel(std::string_view strName);
const char* LogLevelName(LogLevel level);

class CDaemonLog {
public:
    enum class Style {
        Journal,     // "<6>text"
        Timestamped, // "2026-12-22 07:40:01.123 info: text"
    };

    CDaemonLog(std::FILE* pOut, Style style, LogLevel level) : m_pOut(pOut), m_style(style), m_level(level) {}

    // Journal when pOut is the very stream JOURNAL_STREAM names ("device:inode"); a child that
    // inherited the variable but writes elsewhere gets timestamps.
    static Style StyleFor(std::FILE* pOut, const char* pszJournalStream);

    void SetLevel(LogLevel level) { m_level = level; }
    LogLevel Level() const { return m_level; }
    bool Enabled(LogLevel level) const { return level <= m_level; }

    // Writes and flushes one line, when the level is enabled.
    void Write(LogLevel level, std::string_view strText) const;

    // One line without the time or the level's name, as a program's messages before its log
    // starts have always looked ("vexa-relayd: ..."); under the journal with its priority.
    void WriteBare(LogLevel level, std::string_view strText) const;

    // The line as Write puts it out (without its line end), at the given time.
    std::string Format(LogLevel level, std::string_view strText, std::timespec now) const;

private:
    std::FILE* m_pOut;
    Style m_style;
    LogLevel m_level;
};
