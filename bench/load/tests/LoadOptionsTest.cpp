// The load generator's command line: what it takes, and what it refuses with the option named.

#include "LoadOptions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Gives the parser a fixed program name, so args holds only what follows the name on a command
// line. The result is empty on refusal, with the reason in strError.
std::optional<LoadOptions> Parse(const std::vector<std::string>& args, std::string& strError)
{
    return ParseLoadOptions("vexa-load", args, strError);
}

// A command line that must be refused, and the option at fault. The option is checked as a
// substring, so the wording of the message may change freely as long as the name stays in it.
struct RefusedCase {
    const char* m_szName;
    std::vector<std::string> m_args;
    const char* m_szNamed; // what the message must name
};

class LoadOptionsRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(LoadOptionsRefusedTest, RefusedWithTheOptionNamed)
{
    std::string strError;
    // Parsing comes first because it fills strError, which the next check reads.
    EXPECT_FALSE(Parse(GetParam().m_args, strError).has_value());
    EXPECT_NE(strError.find(GetParam().m_szNamed), std::string::npos) << strError;
}

// Except where the relay itself is the subject, each case passes "--relay r", so that the missing
// relay cannot be the reason for the refusal. In the lists "1k,2q", "1,64" and "fanout,nothing"
// one bad entry after a good one refuses the whole option.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, LoadOptionsRefusedTest,
    ::testing::Values(
        // A missing value is not filled with the next option.
        RefusedCase{"MissingValueBeforeAnOption", {"--relay", "--quick"}, "--relay"},
        RefusedCase{"MissingValueAtTheEnd", {"--relay", "r", "--out"}, "--out"},
        RefusedCase{"NoRelay", {"--quick"}, "--relay"},
        RefusedCase{"UnknownOption", {"--relay", "r", "--bogus"}, "--bogus"},
        RefusedCase{"NotANumber", {"--relay", "r", "--window-ms", "abc"}, "--window-ms"},
        RefusedCase{"ZeroWindow", {"--relay", "r", "--window-ms", "0"}, "--window-ms"},
        RefusedCase{"UnknownScenario", {"--relay", "r", "--scenario", "fanout,nothing"}, "--scenario"},
        RefusedCase{"SizeWithWrongSuffix", {"--relay", "r", "--sizes", "1k,2q"}, "--sizes"},
        RefusedCase{"WorkloadWithoutSize", {"--relay", "r", "--workload", "16x2"}, "--workload"},
        RefusedCase{"WorkloadTooManyViewers", {"--relay", "r", "--workload", "4x64:64k:max"}, "--workload"},
        RefusedCase{"PacedCapacity", {"--relay", "r", "--capacity", "16x2:64k:20M"}, "--capacity"},
        RefusedCase{"TooManyFanOutViewers", {"--relay", "r", "--viewers", "1,64"}, "--viewers"},
        RefusedCase{"CompareRelayMissing", {"--relay", "r", "--compare-relay", "--quick"}, "--compare-relay"},
        RefusedCase{"NoRounds", {"--relay", "r", "--rounds", "0"}, "--rounds"},
        RefusedCase{"TooManyRounds", {"--relay", "r", "--rounds", "11"}, "--rounds"},
        // The targets' shapes: the 1:1 sessions run flat out, the paced ones at a rate.
        RefusedCase{"PacedOneToOne", {"--relay", "r", "--one-to-one", "16x1:64k:20M"}, "--one-to-one"},
        RefusedCase{"FlatOutPaced", {"--relay", "r", "--paced", "32x2:64k:max"}, "--paced"},
        RefusedCase{"PacedWithoutRate", {"--relay", "r", "--paced", "32x2:64k"}, "--paced"},
        RefusedCase{"LargeSizeNotASize", {"--relay", "r", "--large-size", "big"}, "--large-size"},
        RefusedCase{"LargeSizeOverTheLimit", {"--relay", "r", "--large-size", "65M"}, "--large-size"}),
    [](const auto& info) { return std::string(info.param.m_szName); });

TEST(LoadOptionsTest, RelayArgumentSetsAreKeptApartAndSplitAtBlanks)
{
    std::string strError;
    // The value may itself begin with dashes, as in "--io-threads 1", and may be given as the next
    // argument or after an equals sign. Each occurrence adds a set, where a single-valued option
    // would replace the former value.
    const auto options =
        Parse({"--relay", "r", "--relay-args", "--io-threads 1", "--relay-args", "", "--relay-args=--io-threads 8 -v"},
              strError);
    ASSERT_TRUE(options) << strError;
    // The empty value counts as a set of its own, so the relay can be measured with its defaults
    // beside the tuned runs.
    ASSERT_EQ(options->m_relayArgSets.size(), 3u);
    EXPECT_EQ(options->m_relayArgSets[0].m_args, (std::vector<std::string>{"--io-threads", "1"}));
    EXPECT_EQ(options->m_relayArgSets[0].m_strLabel, "--io-threads 1");
    EXPECT_TRUE(options->m_relayArgSets[1].m_args.empty());
    // An empty set would have an empty label, which could not be told apart in the results, so it
    // is called "defaults".
    EXPECT_EQ(options->m_relayArgSets[1].m_strLabel, "defaults");
    // Splitting at blanks gives "--io-threads", "8" and "-v" as three separate arguments, as the
    // relay would get them from a shell.
    EXPECT_EQ(options->m_relayArgSets[2].m_args, (std::vector<std::string>{"--io-threads", "8", "-v"}));
}

TEST(LoadOptionsTest, WithoutRelayArgumentsOneSetOfTheRelaysDefaults)
{
    std::string strError;
    const auto options = Parse({"--relay", "r"}, strError);
    ASSERT_TRUE(options) << strError;
    // The list is never left empty here: without the option there is still one set, with no
    // arguments in it.
    ASSERT_EQ(options->m_relayArgSets.size(), 1u);
    EXPECT_TRUE(options->m_relayArgSets[0].m_args.empty());
    EXPECT_EQ(options->m_workloads.size(), 3u);
    // The product is checked, not the shape: 16x2 and 32x1 would both give the 32 viewers in
    // total.
    EXPECT_EQ(options->m_capacity.m_nSessions * options->m_capacity.m_nViewers, 32u);
}

// A workload text of the form sessions x viewers : size : rate, with the values it must give. The
// rate is in bytes per second for each server, and 0 stands for flat out.
struct WorkloadCase {
    const char* m_szText;
    size_t m_nSessions, m_nViewers, m_nDataBytes;
    double m_dRate;
};

class WorkloadParseTest : public ::testing::TestWithParam<WorkloadCase> {};

TEST_P(WorkloadParseTest, ReadsShapeSizeAndRate)
{
    SessionWorkload workload;
    // A refused text ends the test here, so the fields below are compared only after a successful
    // parse.
    ASSERT_TRUE(ParseWorkload(GetParam().m_szText, workload));
    EXPECT_EQ(workload.m_nSessions, GetParam().m_nSessions);
    EXPECT_EQ(workload.m_nViewers, GetParam().m_nViewers);
    EXPECT_EQ(workload.m_nDataBytes, GetParam().m_nDataBytes);
    EXPECT_DOUBLE_EQ(workload.m_dServerBytesPerSecond, GetParam().m_dRate);
}

// The same suffix means different things by place: in the size "16k" is 16 * 1024 = 16384 bytes,
// in the rate "10M" is 10,000,000 bytes per second. "max" and a missing rate both give 0. The
// cases get no name function and so are numbered, since test names cannot hold the colons of these
// texts.
INSTANTIATE_TEST_SUITE_P(Workloads, WorkloadParseTest,
                         ::testing::Values(WorkloadCase{"32x2:16k:10M", 32, 2, 16 * 1024, 10e6},
                                           WorkloadCase{"8x2:64k:20M", 8, 2, 64 * 1024, 20e6},
                                           WorkloadCase{"16x2:64k:max", 16, 2, 64 * 1024, 0},
                                           WorkloadCase{"16x2:64k", 16, 2, 64 * 1024, 0},
                                           WorkloadCase{"1x16:1M:500k", 1, 16, 1024 * 1024, 500e3}));

TEST(LoadOptionsTest, HelpNamesTheManySessionsOptions)
{
    std::string strError;
    // Help is accepted without --relay, which any other command line must give.
    const auto options = Parse({"--help"}, strError);
    ASSERT_TRUE(options) << strError;
    EXPECT_TRUE(options->m_bHelp);
    // Each option is a separate expectation, so one run reports every name missing from the help.
    for (const char* szOption :
         {"--relay-args", "--workload", "--capacity", "--idle-peers", "--load-percent", "--quick", "--compare-relay",
          "--rounds", "--one-to-one", "--paced", "--large-size", "targets"})
        EXPECT_NE(options->m_strHelp.find(szOption), std::string::npos) << szOption;
}

// Arguments added after "--relay r", with the number of rounds and the kind of run they must lead
// to.
struct RoundsCase {
    const char* m_szName;
    std::vector<std::string> m_args;
    int m_nRounds;
    bool m_bCompares;
};

class LoadOptionsRoundsTest : public ::testing::TestWithParam<RoundsCase> {};

TEST_P(LoadOptionsRoundsTest, RoundsAndComparing)
{
    std::string strError;
    // The relay goes first because a command line without one is refused before the rounds could
    // be looked at.
    std::vector<std::string> args = {"--relay", "r"};
    args.insert(args.end(), GetParam().m_args.begin(), GetParam().m_args.end());
    const auto options = Parse(args, strError);
    ASSERT_TRUE(options) << strError;
    EXPECT_EQ(options->m_nRounds, GetParam().m_nRounds);
    EXPECT_EQ(options->Compares(), GetParam().m_bCompares);
}

// The default of two rounds applies only when --rounds is absent: "--rounds 1" stays 1 even though
// --compare-relay comes after it. A single relay measured in two rounds is a comparing run as
// well, because its rounds need tables of their own.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, LoadOptionsRoundsTest,
    ::testing::Values(RoundsCase{"OneRelayOnce", {}, 1, false},
                      // A, B, A, B unless told otherwise: one round each would show no noise.
                      RoundsCase{"SecondRelayTwiceEach", {"--compare-relay", "b"}, 2, true},
                      RoundsCase{"SecondRelayRoundsGiven", {"--compare-relay", "b", "--rounds", "3"}, 3, true},
                      RoundsCase{"SecondRelayOnce", {"--rounds", "1", "--compare-relay", "b"}, 1, true},
                      RoundsCase{"OneRelayInRounds", {"--rounds", "2"}, 2, true}),
    [](const auto& info) { return std::string(info.param.m_szName); });

TEST(LoadOptionsTest, ComparedRelayIsTakenAsAnAbsolutePath)
{
    std::string strError;
    const auto options = Parse({"--relay", "a/vexa-relayd", "--compare-relay", "b/vexa-relayd"}, strError);
    ASSERT_TRUE(options) << strError;
    // Neither path has to exist for this: std::filesystem::absolute only puts the current
    // directory in front, and the parser does not refuse a missing program.
    EXPECT_EQ(options->m_strCompareRelay, std::filesystem::absolute("b/vexa-relayd").string());
    EXPECT_NE(options->m_strCompareRelay, options->m_strRelay);
}

TEST(LoadOptionsTest, TargetShapesDefaultToTheReviewedOnes)
{
    std::string strError;
    // Choosing a scenario narrows the run to it, which the check of "capacity" below confirms, and
    // the shapes keep their defaults because none is given.
    const auto options = Parse({"--relay", "r", "--scenario", "targets"}, strError);
    ASSERT_TRUE(options) << strError;
    EXPECT_TRUE(options->Wants("targets"));
    EXPECT_FALSE(options->Wants("capacity"));
    // Name() spells out the parsed values, so one string checks sessions, viewers, size and rate
    // together.
    EXPECT_EQ(options->m_oneToOne.Name(), "16x1 64 KiB flat out");
    EXPECT_EQ(options->m_paced.Name(), "32x2 64 KiB 20 MB/s per server");
    EXPECT_EQ(options->m_nLargeDataBytes, 1024u * 1024);
}

TEST(LoadOptionsTest, TargetShapesAreTakenAsGiven)
{
    std::string strError;
    // "8x1:16k" has no rate and so counts as flat out, which --one-to-one requires. In "4x3:1M:5M"
    // the first M is 1 MiB of data and the second 5 MB/s, the binary and the decimal unit side by
    // side.
    const auto options =
        Parse({"--relay", "r", "--one-to-one", "8x1:16k", "--paced", "4x3:1M:5M", "--large-size", "4M"}, strError);
    ASSERT_TRUE(options) << strError;
    EXPECT_EQ(options->m_oneToOne.Name(), "8x1 16 KiB flat out");
    EXPECT_EQ(options->m_paced.Name(), "4x3 1 MiB 5 MB/s per server");
    EXPECT_EQ(options->m_nLargeDataBytes, 4u * 1024 * 1024);
}

TEST(LoadOptionsTest, IdlePeerCountsMayStartAtNone)
{
    std::string strError;
    const auto options = Parse({"--relay", "r", "--idle-peers", "0,500"}, strError);
    ASSERT_TRUE(options) << strError;
    // Zero is a valid count here, unlike for --window-ms: it gives the measurement without idle
    // peers that the others are set against. The order given is kept.
    EXPECT_EQ(options->m_idlePeerCounts, (std::vector<size_t>{0, 500}));
}

} // namespace
