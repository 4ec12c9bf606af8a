// The daemon's log lines: the journal's priority prefixes, timestamps elsewhere, levels, and
// nothing a peer's name could forge.

#include "host/daemon/DaemonLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace {

std::string ReadAll(std::FILE* pFile)
{
    // The log writes and the test reads through the same stream, so the position has to go back to
    // the start. C also demands a repositioning or a flush between writing and reading.
    std::rewind(pFile);
    std::string strOut;
    char sz[256];
    size_t nRead = 0;
    while ((nRead = std::fread(sz, 1, sizeof sz, pFile)) > 0)
        strOut.append(sz, nRead);
    return strOut;
}

std::string JournalStreamOf(std::FILE* pFile)
{
    // systemd gives JOURNAL_STREAM as the device and inode numbers of the stream in decimal,
    // joined by a colon. This builds the same text for a file of the test's own, which then stands
    // in for the journal.
    struct stat status {};
    fstat(fileno(pFile), &status);
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// Names match exactly: other case, a longer word, an empty text or a trailing space gives no
// level. For the four that parse, LogLevelName must return the very text that was parsed.
TEST(DaemonLogTest, LevelNames)
{
    const struct {
        const char* pszText;
        std::optional<LogLevel> level;
    } cases[] = {
        {"error", LogLevel::Error}, {"warn", LogLevel::Warn},  {"info", LogLevel::Info}, {"debug", LogLevel::Debug},
        {"INFO", std::nullopt},     {"warning", std::nullopt}, {"", std::nullopt},       {"info ", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.pszText);
        EXPECT_EQ(ParseLogLevel(row.pszText), row.level);
        if (row.level) {
            EXPECT_STREQ(LogLevelName(*row.level), row.pszText);
        }
    }
}

TEST(DaemonLogTest, JournalLinesCarryThePriorityAndNoTime)
{
    const CDaemonLog log(stderr, CDaemonLog::Style::Journal, LogLevel::Debug);
    const std::timespec now{1766389201, 123456789};
    // The numbers are the syslog priorities: 3 for an error, 4 for a warning, 6 for information, 7
    // for debugging. The journal keeps its own time, so now must leave no trace in the text.
    EXPECT_EQ(log.Format(LogLevel::Error, "cannot listen", now), "<3>cannot listen");
    EXPECT_EQ(log.Format(LogLevel::Warn, "factory password", now), "<4>factory password");
    EXPECT_EQ(log.Format(LogLevel::Info, "admitted", now), "<6>admitted");
    EXPECT_EQ(log.Format(LogLevel::Debug, "frame", now), "<7>frame");
}

TEST(DaemonLogTest, OtherLinesCarryTheLocalTimeAndTheLevel)
{
    const char* pszOldTz = std::getenv("TZ");
    // Copied before setenv(), which may change or free the text getenv() pointed to. Afterwards
    // pszOldTz only tells whether TZ was set at all.
    const std::string strOldTz = pszOldTz ? pszOldTz : "";
    // The expected hours hold in UTC only; tzset() makes the C library take up the change.
    setenv("TZ", "UTC", 1);
    tzset();
    const CDaemonLog log(stderr, CDaemonLog::Style::Timestamped, LogLevel::Debug);
    // The nanoseconds are cut to milliseconds: 123456789 gives .123. The 5000000 of the next case
    // is 5 ms and must be padded to .005, not printed as .5.
    EXPECT_EQ(log.Format(LogLevel::Info, "admitted", {1766389201, 123456789}),
              "2025-12-22 07:40:01.123 info: admitted");
    EXPECT_EQ(log.Format(LogLevel::Warn, "x", {1766389201, 5000000}), "2025-12-22 07:40:01.005 warn: x");
    // A TZ that was unset is removed again, not set to an empty text, which the C library treats
    // differently. Without this the tests that follow in the process would run in UTC.
    if (pszOldTz)
        setenv("TZ", strOldTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(DaemonLogTest, APeersNameCannotForgeALine)
{
    const CDaemonLog log(stderr, CDaemonLog::Style::Journal, LogLevel::Debug);
    // With its newline turned into \x0A the text stays one line, and the <3> in the middle of it
    // is no longer a prefix the journal would read. Only the <6> put in front by the log counts.
    EXPECT_EQ(log.Format(LogLevel::Info, "admitted a\n<3>forged\x1b[2J", {}), "<6>admitted a\\x0A<3>forged\\x1B[2J");
}

TEST(DaemonLogTest, OnlyLinesAtOrAboveTheLevelAreWritten)
{
    std::FILE* pFile = std::tmpfile();
    ASSERT_NE(pFile, nullptr);
    // At Warn the first two lines pass and the next two are dropped. They are not kept for later
    // either: after SetLevel(Debug) only the new d2 appears, not the earlier i and d.
    CDaemonLog log(pFile, CDaemonLog::Style::Journal, LogLevel::Warn);
    log.Write(LogLevel::Error, "e");
    log.Write(LogLevel::Warn, "w");
    log.Write(LogLevel::Info, "i");
    log.Write(LogLevel::Debug, "d");
    log.SetLevel(LogLevel::Debug);
    log.Write(LogLevel::Debug, "d2");
    EXPECT_EQ(ReadAll(pFile), "<3>e\n<4>w\n<7>d2\n");
    std::fclose(pFile);
}

// What is said before the log runs (a wrong option, file or profile) keeps the look scripts know
// ("program: text"), and under the journal gets its priority like every other line.
TEST(DaemonLogTest, LinesBeforeTheLogCarryThePriorityUnderTheJournalOnly)
{
    for (const auto style : {CDaemonLog::Style::Journal, CDaemonLog::Style::Timestamped}) {
        std::FILE* pFile = std::tmpfile();
        ASSERT_NE(pFile, nullptr);
        const CDaemonLog log(pFile, style, LogLevel::Debug);
        // Neither a time nor a level word is added in either style; the journal's prefix and the
        // newline are all that WriteBare puts around the text.
        log.WriteBare(LogLevel::Error, "vexa-relayd: --port: not a port");
        log.WriteBare(LogLevel::Warn, "vexa-relayd: warning: w");
        EXPECT_EQ(ReadAll(pFile), style == CDaemonLog::Style::Journal
                                      ? "<3>vexa-relayd: --port: not a port\n<4>vexa-relayd: warning: w\n"
                                      : "vexa-relayd: --port: not a port\nvexa-relayd: warning: w\n");
        std::fclose(pFile);
    }
}

TEST(DaemonLogTest, TheJournalStyleOnlyOnTheJournalsOwnStream)
{
    std::FILE* pFile = std::tmpfile();
    std::FILE* pOther = std::tmpfile();
    ASSERT_NE(pFile, nullptr);
    ASSERT_NE(pOther, nullptr);
    const std::string strStream = JournalStreamOf(pFile);
    EXPECT_EQ(CDaemonLog::StyleFor(pFile, strStream.c_str()), CDaemonLog::Style::Journal);
    // The variable alone proves nothing: a child inherits it even when its standard error was sent
    // elsewhere. The two temporary files differ in inode, so only the one the text names is the
    // journal.
    EXPECT_EQ(CDaemonLog::StyleFor(pOther, strStream.c_str()), CDaemonLog::Style::Timestamped)
        << "an inherited JOURNAL_STREAM made another stream a journal";
    // A null pointer is what getenv() returns when JOURNAL_STREAM is not set. It and a text that
    // names no stream both fall back to timestamps.
    EXPECT_EQ(CDaemonLog::StyleFor(pFile, nullptr), CDaemonLog::Style::Timestamped);
    EXPECT_EQ(CDaemonLog::StyleFor(pFile, "garbage"), CDaemonLog::Style::Timestamped);
    std::fclose(pFile);
    std::fclose(pOther);
}

} // namespace
