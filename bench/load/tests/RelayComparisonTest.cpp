// Relays measured in turn: which figures are compared, the change of the means, and whether it
// stands out of the spread of each relay's own rounds.

#include "RelayComparison.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// One table per (relay, round) with a single figure "fanout 1 MiB x1" / "MB/s per viewer".
struct Measured {
    // Owns the tables that m_measured points to. Each is allocated on its own, so its address
    // stays the same when this vector grows.
    std::vector<std::unique_ptr<CResultTable>> m_tables;
    std::vector<MeasuredTable> m_measured;

    void Add(const std::string& strRelay, int nRound, std::vector<ResultRow> rows)
    {
        auto pTable = std::make_unique<CResultTable>();
        for (ResultRow& row : rows)
            pTable->Add(std::move(row));
        // The raw pointer is taken before the move below, which empties pTable but leaves the
        // table where it is.
        m_measured.push_back({strRelay, nRound, pTable.get()});
        m_tables.push_back(std::move(pTable));
    }
};

// Scenario and metric together identify a figure, so rows made with the default scenario match
// across tables, and a different scenario makes a different figure.
ResultRow Figure(double dValue, const std::string& strScenario = "fanout 1 MiB x1")
{
    return {strScenario, "MB/s per viewer", dValue, "MB/s", std::nullopt};
}

// Values of one figure for two relays, and the percentages they must give. The change is B's mean
// against A's; a spread is the distance from a relay's lowest to its highest round, as a share of
// that relay's own mean.
struct ChangeCase {
    const char* m_szName;
    std::vector<double> m_a; // by round
    std::vector<double> m_b;
    double m_dChangePercent;
    double m_dSpreadA; // NaN: unknown
    double m_dSpreadB;
    bool m_bBeyondNoise;
};

class RelayComparisonChangeTest : public ::testing::TestWithParam<ChangeCase> {};

// NaN equals nothing, itself included, and would fail EXPECT_NEAR, so an unknown percentage needs
// a check of its own.
void ExpectPercent(double dActual, double dExpected)
{
    if (std::isnan(dExpected))
        EXPECT_TRUE(std::isnan(dActual)) << dActual;
    else
        EXPECT_NEAR(dActual, dExpected, 1e-9);
}

TEST_P(RelayComparisonChangeTest, ChangeOfTheMeansAgainstTheSpread)
{
    const ChangeCase& c = GetParam();
    Measured measured;
    // Alternately, as the generator measures them.
    for (size_t nRound = 0; nRound < c.m_a.size(); ++nRound) {
        // Rounds count from 1 while the vectors count from 0. Both vectors of a case must have the
        // same length, as m_b is read by m_a's index.
        measured.Add("A", static_cast<int>(nRound + 1), {Figure(c.m_a[nRound])});
        measured.Add("B", static_cast<int>(nRound + 1), {Figure(c.m_b[nRound])});
    }
    const RelayComparison comparison = CompareRelays(measured.m_measured);
    ASSERT_EQ(comparison.m_relays, (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(comparison.m_figures.size(), 1u);
    const ComparedFigure& figure = comparison.m_figures.front();
    // Values are kept by relay in the order of m_relays, then by round.
    EXPECT_EQ(figure.m_values[0], c.m_a);
    EXPECT_EQ(figure.m_values[1], c.m_b);
    // The first relay is the one the others are measured against, so its own change is 0 even
    // where its mean is 0.
    ExpectPercent(figure.m_changePercent[0], 0);
    ExpectPercent(figure.m_changePercent[1], c.m_dChangePercent);
    ExpectPercent(figure.m_spreadPercent[0], c.m_dSpreadA);
    ExpectPercent(figure.m_spreadPercent[1], c.m_dSpreadB);
    EXPECT_EQ(figure.m_bBeyondNoise, c.m_bBeyondNoise);
}

constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();

// In "FromZero" the means are 0 and 2: no percentage can be formed on a base of 0, so the change
// is unknown and not beyond noise, while B's spread is (3 - 1) / 2 = 100 %. "Rise" has no spread
// at all, so its 10 % stands out, and "Equal" shows that a change of 0 does not count even against
// a spread of 0.
INSTANTIATE_TEST_SUITE_P(Figures, RelayComparisonChangeTest,
                         ::testing::Values(
                             // Means 100 and 90: -10 %, rounds 2 % apart each.
                             ChangeCase{"DropBeyondTheSpread", {99, 101}, {89, 91}, -10, 2, 2.0 / 90 * 100, true},
                             // Means 100 and 97, but A's own rounds are 20 % apart.
                             ChangeCase{"DropWithinTheSpread", {90, 110}, {96, 98}, -3, 20, 2.0 / 97 * 100, false},
                             ChangeCase{"Rise", {100, 100}, {110, 110}, 10, 0, 0, true},
                             ChangeCase{"Equal", {100, 100}, {100, 100}, 0, 0, 0, false},
                             // One round each: a change, but no way to tell it from noise.
                             ChangeCase{"OneRound", {100}, {80}, -20, kUnknown, kUnknown, false},
                             // Figures of 0 (nothing lost) compare as no change.
                             ChangeCase{"AllZero", {0, 0}, {0, 0}, 0, 0, 0, false},
                             ChangeCase{"FromZero", {0, 0}, {1, 3}, kUnknown, 0, 100, false}),
                         [](const auto& info) { return std::string(info.param.m_szName); });

TEST(RelayComparisonTest, OnlyFiguresEveryTableHasInTheFirstTablesOrder)
{
    Measured measured;
    // The tables list their rows in different orders, so the figures have to be matched by name,
    // not by position. The third row returns in A's second round, but B never has it, so it must
    // drop out.
    measured.Add("A", 1, {Figure(1, "idle peers 10000"), Figure(2, "capacity"), Figure(3, "only in A's first")});
    measured.Add("B", 1, {Figure(4, "capacity"), Figure(5, "idle peers 10000"), Figure(6, "only in B")});
    measured.Add("A", 2, {Figure(7, "capacity"), Figure(8, "idle peers 10000"), Figure(9, "only in A's first")});
    measured.Add("B", 2, {Figure(10, "idle peers 10000"), Figure(11, "capacity")});
    const RelayComparison comparison = CompareRelays(measured.m_measured);
    ASSERT_EQ(comparison.m_figures.size(), 2u);
    EXPECT_EQ(comparison.m_figures[0].m_strScenario, "idle peers 10000");
    // One inner list per relay, by round: A measured 1 and then 8, B 5 and then 10.
    EXPECT_EQ(comparison.m_figures[0].m_values, (std::vector<std::vector<double>>{{1, 8}, {5, 10}}));
    EXPECT_EQ(comparison.m_figures[1].m_strScenario, "capacity");
    EXPECT_EQ(comparison.m_figures[1].m_values, (std::vector<std::vector<double>>{{2, 7}, {4, 11}}));
}

TEST(RelayComparisonTest, TextAndRowsNameTheRelaysAndTheirRounds)
{
    Measured measured;
    measured.Add("A", 1, {Figure(99)});
    measured.Add("B", 1, {Figure(89)});
    measured.Add("A", 2, {Figure(101)});
    measured.Add("B", 2, {Figure(91)});
    const RelayComparison comparison = CompareRelays(measured.m_measured);
    const std::string strText = ComparisonText(comparison);
    // The text shows the rounds first and then their mean: (99 + 101) / 2 = 100. B gives (89 + 91)
    // / 2 = 90, hence the -10.0 % below.
    EXPECT_NE(strText.find("99, 101 = 100 MB/s"), std::string::npos) << strText;
    EXPECT_NE(strText.find("89, 91 = 90 MB/s"), std::string::npos) << strText;
    EXPECT_NE(strText.find("-10.0 %"), std::string::npos) << strText;
    EXPECT_NE(strText.find("beyond the spread"), std::string::npos) << strText;

    CResultTable table;
    // The comparison goes into an ordinary table as rows whose scenario carries a label in
    // brackets, so Find() reaches them like measured figures. Change and spread share the metric's
    // name, and only the label tells them apart.
    AddComparisonRows(comparison, table);
    const auto change = table.Find("[B vs A] fanout 1 MiB x1", "MB/s per viewer");
    ASSERT_TRUE(change);
    EXPECT_NEAR(*change, -10, 1e-9);
    const auto spread = table.Find("[A spread] fanout 1 MiB x1", "MB/s per viewer");
    ASSERT_TRUE(spread);
    // (101 - 99) / 100 = 2 %.
    EXPECT_NEAR(*spread, 2, 1e-9);
}

TEST(RelayComparisonTest, TablesOfAnotherRelayArePrefixed)
{
    CResultTable a;
    a.Add(Figure(1));
    a.AddTarget({"idle round trip p99 < 200 us", "p99 150 us", true});
    a.AddNote("socat had slow minutes");
    CResultTable all;
    // The prefix must reach rows, targets and notes alike, or entries of several relays in one
    // table could not be told apart.
    all.AddAll(a, "[A 1] ");
    EXPECT_TRUE(all.Find("[A 1] fanout 1 MiB x1", "MB/s per viewer"));
    const std::string strText = all.Text();
    EXPECT_NE(strText.find("[A 1] idle round trip p99 < 200 us"), std::string::npos) << strText;
    EXPECT_NE(strText.find("[A 1] socat had slow minutes"), std::string::npos) << strText;
}

} // namespace
