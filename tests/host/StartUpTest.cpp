// Where the profile file lives, and the connection counter's seed.

#include "host/StartUp.h"
#include "relay/ConnectionCounter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

TEST(StartUpTest, ProfileIsTheExecutablesBaseNameInTheWorkingDirectory)
{
    struct Row {
        const char* pszFault;
        const char* pszArgv0;
        const char* pszPath;
    };
    // The part after the last slash gets ".INI" added and goes under "./", so "./relay.v2" gives
    // "./relay.v2.INI" with its dots kept. An empty path or a trailing slash leaves no base name,
    // and the name vexa-relay stands in.
    const Row rows[] = {
        {"directory of the executable kept", "/usr/bin/vexa-relayd", "./vexa-relayd.INI"},
        {"relative directory kept", "build/src/host/vexa-relayd", "./vexa-relayd.INI"},
        {"bare name changed", "vexa-relayd", "./vexa-relayd.INI"},
        {"window program named like the daemon", "/opt/vexa/vexa-relay", "./vexa-relay.INI"},
        {"dots in the name taken as an extension", "./relay.v2", "./relay.v2.INI"},
        {"empty name gives a hidden file", "", "./vexa-relay.INI"},
        {"trailing slash gives a hidden file", "/usr/bin/", "./vexa-relay.INI"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        EXPECT_EQ(ProfilePathForExecutable(row.pszArgv0), row.pszPath);
    }
}

TEST(StartUpTest, ThisProgramsProfileIsNamedAfterTheFileThatRuns)
{
    // This test program runs as itself; whatever argv[0] says, its real name counts.
    const std::string strExecutable = RunningExecutablePath();
    ASSERT_FALSE(strExecutable.empty());
    // With a null buffer realpath allocates the result, which is why it is freed below. It returns
    // null on failure, so that is ruled out before the comparison.
    char* pszReal = realpath(strExecutable.c_str(), nullptr);
    ASSERT_NE(pszReal, nullptr);
    EXPECT_EQ(strExecutable, pszReal);
    std::free(pszReal);
    // The argument names a different file, so equality here shows that the running executable's
    // path decides.
    EXPECT_EQ(ProfilePathForThisProgram("/somewhere/a-link-to-it"), ProfilePathForExecutable(strExecutable));
    EXPECT_EQ(ProfilePathForThisProgram("/somewhere/a-link-to-it"), "./host_tests.INI");
}

TEST(StartUpTest, CounterIsSeededFromTheLocalTimeNow)
{
    // The clock is read on both sides of the call because a second may tick over in between; the
    // seed then lies between the two bounds.
    const std::time_t before = std::time(nullptr);
    const int64_t nFirst = SeedConnectionCounter();
    const std::time_t after = std::time(nullptr);
    std::tm tmBefore{};
    std::tm tmAfter{};
    localtime_r(&before, &tmBefore);
    localtime_r(&after, &tmAfter);
    EXPECT_GE(nFirst, ConnectionSeedFromLocalTime(tmBefore));
    EXPECT_LE(nFirst, ConnectionSeedFromLocalTime(tmAfter));
    // Four digits for the year and two for each of the other five parts make 14, so single-digit
    // parts must be padded with a zero.
    EXPECT_EQ(std::to_string(nFirst).size(), 14u) << "YYYYMMDDhhmmss";
}
