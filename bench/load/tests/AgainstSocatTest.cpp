// The forwarding targets: when a relay's figure beside socat's meets its bound, and how the rounds
// of a run keep their own rows.

#include "ResultTable.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// One row of the bound table: the relay's figure, socat's (empty when none was measured), the
// bound and the verdict expected. The kind inside m_bound decides whether the quotient of the two
// figures is judged or the relay's figure alone.
struct BoundCase {
    const char* m_szName;
    double m_dRelay;
    std::optional<double> m_dSocat;
    TargetBound m_bound;
    bool m_bMet;
};

class AgainstSocatBoundTest : public ::testing::TestWithParam<BoundCase> {};

TEST_P(AgainstSocatBoundTest, MetOnlyByAMeasuredFigureWithinItsBound)
{
    // The aggregate is filled by position, so a field added or moved in SocatComparison shifts
    // these values. Only the two figures and the bound vary between the cases.
    SocatComparison row{"t", "MB/s", GetParam().m_dRelay, GetParam().m_dSocat, "", GetParam().m_bound, {}};
    EXPECT_EQ(row.Met(), GetParam().m_bMet);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, AgainstSocatBoundTest,
    ::testing::Values(BoundCase{"ThroughputAtTheBound", 90, 100, {BoundKind::RatioAtLeast, 0.9}, true},
                      BoundCase{"ThroughputBelow", 89, 100, {BoundKind::RatioAtLeast, 0.9}, false},
                      BoundCase{"CpuAtTheBound", 1.2, 1, {BoundKind::RatioAtMost, 1.2}, true},
                      BoundCase{"CpuAbove", 1.21, 1, {BoundKind::RatioAtMost, 1.2}, false},
                      // A socat figure that was not measured meets no ratio, however good the relay's looks.
                      BoundCase{"NoSocatFigure", 0.5, std::nullopt, {BoundKind::RatioAtMost, 1.2}, false},
                      BoundCase{"SocatFigureZero", 0.5, 0.0, {BoundKind::RatioAtMost, 1.2}, false},
                      // Nor does a relay figure of nothing: CPU per GB of 0 is a failed sample, not a free relay.
                      BoundCase{"RelayFigureZero", 0, 1, {BoundKind::RatioAtMost, 1.2}, false},
                      BoundCase{"RelayP99ZeroMeansNoRoundTrips", 0, std::nullopt, {BoundKind::ValueBelow, 1000}, false},
                      BoundCase{"P99JustBelow", 999.9, std::nullopt, {BoundKind::ValueBelow, 1000}, true},
                      BoundCase{"P99AtTheStrictBound", 1000, std::nullopt, {BoundKind::ValueBelow, 1000}, false},
                      BoundCase{"CpuPerRoundTripAtTheBound", 60, 20, {BoundKind::ValueAtMost, 60}, true},
                      BoundCase{"CpuPerRoundTripAbove", 61, 20, {BoundKind::ValueAtMost, 60}, false}),
    [](const auto& info) { return std::string(info.param.m_szName); });

TEST(AgainstSocatTest, RatioOnlyWhereBothFiguresWereMeasured)
{
    SocatComparison row{"t", "s/GB", 1.5, 0.5, "", {BoundKind::RatioAtMost, 1.2}, {}};
    ASSERT_TRUE(row.Ratio());
    EXPECT_DOUBLE_EQ(*row.Ratio(), 3.0);
    // The same row is asked again without socat's figure, so Ratio() has to follow the present
    // fields instead of a result kept from the first call.
    row.m_dSocat.reset();
    EXPECT_FALSE(row.Ratio());
}

TEST(AgainstSocatTest, EachRoundKeepsItsRowsUnderItsOwnName)
{
    CResultTable first, second, run;
    // 900 / 1000 = 0.9 meets the bound, and 800 / 1000 = 0.8 in the second table misses it, so the
    // two rounds can be told apart by their verdicts.
    first.AddAgainstSocat({"throughput", "MB/s", 900, 1000, "16 streams", {BoundKind::RatioAtLeast, 0.9}, {}});
    second.AddAgainstSocat({"throughput", "MB/s", 800, 1000, "16 streams", {BoundKind::RatioAtLeast, 0.9}, {}});
    // The prefix is given with brackets and a trailing blank, but the row keeps the bare "A 1" as
    // its round.
    run.AddAll(first, "[A 1] ");
    run.AddAll(second, "[A 2] ");
    ASSERT_EQ(run.AgainstSocat().size(), 2u);
    EXPECT_EQ(run.AgainstSocat()[0].m_strRound, "A 1");
    EXPECT_EQ(run.AgainstSocat()[1].m_strRound, "A 2");
    const std::string strText = run.Text();
    const auto nFirst = strText.find("against socat [A 1]");
    const auto nSecond = strText.find("against socat [A 2]");
    ASSERT_NE(nFirst, std::string::npos) << strText;
    ASSERT_NE(nSecond, std::string::npos) << strText;
    EXPECT_NE(strText.find("met", nFirst), std::string::npos);
    EXPECT_NE(strText.find("not met", nSecond), std::string::npos);
    // "met" is also found inside "not met", so the search above proves little alone. Here the
    // first "not met" after round 1's heading must be the very one found after round 2's, which
    // means that round 1 has none.
    EXPECT_EQ(strText.find("not met", nFirst), strText.find("not met", nSecond)) << strText;
}

TEST(AgainstSocatTest, JsonHasTheTargetsOnlyWhereTheyWereMeasured)
{
    CResultTable plain;
    plain.AddTarget({"a target", "a figure", true});
    EXPECT_EQ(plain.Json().find("against_socat"), std::string::npos);
    // The copy starts with the plain table's target, so the against_socat array is the one thing
    // the next row adds.
    CResultTable measured = plain;
    measured.AddAgainstSocat({"p50", "us", 130, 100, "echo path", {BoundKind::RatioAtMost, 1.3}, {}});
    const std::string strJson = measured.Json();
    // Layout is part of the check: line breaks and indentation must match exactly, and the round
    // is written as an empty string when the row came through no AddAll().
    EXPECT_NE(strJson.find("\"against_socat\": [\n    {\"round\": \"\", \"target\": \"p50\""), std::string::npos)
        << strJson;
    EXPECT_NE(strJson.find("\"bound\": \"<= 1.3 x socat\", \"met\": true}\n  ],\n  \"notes\""), std::string::npos)
        << strJson;
}

} // namespace
