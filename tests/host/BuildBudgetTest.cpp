// What the status pages may take of the loop, on a clock the test holds: the share of its time
// their builds take, and the pace of their answers.

#include "host/admin/BuildBudget.h"
#include "host/admin/RequestPacer.h"

#include <gtest/gtest.h>

namespace {

using Clock = CBuildBudget::Clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

const Clock::time_point kStart{milliseconds(1000000)};

TEST(BuildBudgetTest, BuildsStopWhenTheBurstIsSpentAndComeBackAtTheShare)
{
    CBuildBudget budget(0.05, milliseconds(100));
    struct Row {
        const char* pszFault;
        milliseconds at;
        milliseconds cost; // spent when the build may run
        bool bMayBuild;
    };
    const Row rows[] = {
        {"a first build refused", milliseconds(0), milliseconds(60), true},
        {"a build refused while budget is left", milliseconds(0), milliseconds(60), true},
        {"a build allowed past the burst", milliseconds(0), milliseconds(0), false},
        // 20 ms left over; 5% of 399 ms is 19.95 ms.
        {"the budget refilled faster than the share", milliseconds(399), milliseconds(0), false},
        {"the budget not refilled at the share", milliseconds(401), milliseconds(1), true},
        // A long quiet time saves no more than the burst.
        {"more than the burst saved", milliseconds(100000), milliseconds(100), true},
        {"the burst exceeded after a quiet time", milliseconds(100000), milliseconds(0), false},
        {"a clock that went back refilled the budget", milliseconds(50), milliseconds(0), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        const bool bMayBuild = budget.MayBuild(kStart + row.at);
        EXPECT_EQ(bMayBuild, row.bMayBuild);
        if (bMayBuild)
            budget.Spend(row.cost);
    }
}

// Eight a second: every time below is a whole number of eighths of a second, or half of one, so
// the turns come out exact.
TEST(RequestPacerTest, TurnsComeAtTheRateAfterTheBurst)
{
    CRequestPacer pacer(8, 2); // two at once
    struct Row {
        const char* pszFault;
        microseconds at;
        bool bTurn;
        microseconds nextTurn; // after this row
    };
    const Row rows[] = {
        {"a first request kept waiting", microseconds(0), true, microseconds(0)},
        {"the burst not given at once", microseconds(0), true, microseconds(125000)},
        {"a turn past the burst", microseconds(0), false, microseconds(125000)},
        {"a turn before its time", microseconds(62500), false, microseconds(125000)},
        {"no turn at its time", microseconds(125000), true, microseconds(250000)},
        // A quiet while saves up no more than the burst.
        {"no turn after a quiet while", microseconds(10000000), true, microseconds(10000000)},
        {"the burst not saved up", microseconds(10000000), true, microseconds(10125000)},
        {"more than the burst saved up", microseconds(10000000), false, microseconds(10125000)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        EXPECT_EQ(pacer.Take(kStart + row.at), row.bTurn);
        EXPECT_EQ(pacer.NextTurn(kStart + row.at), kStart + row.nextTurn);
    }
}

} // namespace
