// The share of the loop's time that building status pages may take, on a clock the test holds.

#include "host/admin/BuildBudget.h"

#include <gtest/gtest.h>

namespace {

using Clock = CBuildBudget::Clock;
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

} // namespace
