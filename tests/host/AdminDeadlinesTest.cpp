// The admin clients' deadlines on a clock the test holds: a request head within its short time, the
// whole exchange within its long one, and the oldest unfinished client as the one to give way.

#include "host/admin/AdminDeadlines.h"

#include <gtest/gtest.h>

namespace {

using Clock = CAdminDeadlines::Clock;
using std::chrono::milliseconds;

const Clock::time_point kStart{milliseconds(1000000)};

TEST(AdminDeadlinesTest, AHeadPastItsTimeIsReportedOnceAndTheExchangeEndsLater)
{
    CAdminDeadlines deadlines(milliseconds(1000), milliseconds(5000));
    deadlines.Add(7, kStart);
    deadlines.Add(8, kStart + milliseconds(500));
    deadlines.HeadDone(8); // its request came: only the exchange's time counts for it
    EXPECT_EQ(deadlines.NextDue(), kStart + milliseconds(1000));

    struct Row {
        const char* pszFault;
        milliseconds at;
        std::vector<int> head;
        std::vector<int> exchange;
    };
    const Row rows[] = {
        {"a head reported before its time", milliseconds(999), {}, {}},
        {"a slow head not reported at its time", milliseconds(1000), {7}, {}},
        {"a late head reported twice", milliseconds(1001), {}, {}},
        {"an exchange ended before its time", milliseconds(4999), {}, {}},
        {"an exchange not ended at its time", milliseconds(5000), {}, {7}},
        {"the later client ended with the earlier", milliseconds(5499), {}, {7}},
        {"the later client not ended at its own time", milliseconds(5500), {}, {7, 8}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        const CAdminDeadlines::Late late = deadlines.TakeLate(kStart + row.at);
        EXPECT_EQ(late.m_head, row.head);
        EXPECT_EQ(late.m_exchange, row.exchange);
    }
    deadlines.Remove(7);
    EXPECT_EQ(deadlines.NextDue(), kStart + milliseconds(5500));
    deadlines.Remove(8);
    EXPECT_EQ(deadlines.NextDue(), std::nullopt);
}

TEST(AdminDeadlinesTest, TheOldestClientStillSendingItsRequestGivesWay)
{
    CAdminDeadlines deadlines(milliseconds(1000), milliseconds(5000));
    EXPECT_EQ(deadlines.ToGiveWay(), std::nullopt);
    deadlines.Add(3, kStart + milliseconds(20));
    deadlines.Add(9, kStart); // older, though a higher number
    deadlines.Add(5, kStart + milliseconds(10));
    deadlines.Add(7, kStart + milliseconds(30));
    EXPECT_EQ(deadlines.ToGiveWay(), 9) << "none has spoken: the oldest";
    for (const int nClient : {3, 5, 9})
        deadlines.Spoke(nClient);
    // 7 has said nothing yet: it may be a probe whose request is on its way.
    EXPECT_EQ(deadlines.ToGiveWay(), 9);
    deadlines.HeadDone(9); // being answered: not shed, whatever its age
    EXPECT_EQ(deadlines.ToGiveWay(), 5);
    deadlines.TakeLate(kStart + milliseconds(1015)); // 5's head is late: it is being told so
    EXPECT_EQ(deadlines.ToGiveWay(), 3);
    deadlines.Remove(3);
    EXPECT_EQ(deadlines.ToGiveWay(), 7) << "only the silent one is left";
    deadlines.Remove(7);
    EXPECT_EQ(deadlines.ToGiveWay(), std::nullopt);
}

} // namespace
