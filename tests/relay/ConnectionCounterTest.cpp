/*
 * Checks that a std::tm turns into one decimal number whose digits read year, month, day, hour,
 * minute and second, with two digits kept for each field after the year.
 */
#include "relay/ConnectionCounter.h"

#include <gtest/gtest.h>

TEST(ConnectionCounter, SeedIsTheLocalTimeWrittenAsDigits)
{
    struct Row {
        const char* pszFault;
        int nYear, nMonth, nDay, nHour, nMinute, nSecond;
        int64_t nSeed;
    };
    const Row rows[] = {
        {"fields out of place or tm offsets forgotten", 2024, 12, 21, 9, 5, 7, 20241221090507},
        {"leading zeros of month and day lost", 2025, 1, 2, 0, 0, 0, 20250102000000},
        {"last second of the year overflows a field", 1999, 12, 31, 23, 59, 59, 19991231235959},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        std::tm localTime{};
        // std::tm counts years from 1900 and months from 0, so December 2024 is stored as 124 and
        // 11.
        localTime.tm_year = row.nYear - 1900;
        localTime.tm_mon = row.nMonth - 1;
        localTime.tm_mday = row.nDay;
        localTime.tm_hour = row.nHour;
        localTime.tm_min = row.nMinute;
        localTime.tm_sec = row.nSecond;
        EXPECT_EQ(ConnectionSeedFromLocalTime(localTime), row.nSeed);
    }
}
