/*
 * Checks ParseLeadingInt against one table of texts and expected numbers. Blanks are skipped, one
 * sign may follow, and digits count up to the first other character; with no digits the result is
 * 0. Numbers outside the 32-bit range come back as the nearest limit.
 */
#include "settings/LeadingInt.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

struct LeadingIntCase {
    const char* pszName;
    std::string_view strText;
    int32_t nExpected;
};

// In the last row the view is 3 bytes long, so the parser itself has to stop at the NUL to give 1.
// Its literal is split in two because \02 in one piece would be a single octal escape.
const LeadingIntCase kRows[] = {
    {"plain number", "9000", 9000},
    {"stops at the first letter", "12ab", 12},
    {"empty text gives 0", "", 0},
    {"no leading digit gives 0", "ab12", 0},
    {"leading blanks are skipped", " \t 42", 42},
    {"line break counts as a blank", "\r\n7", 7},
    {"minus sign", "-7", -7},
    {"plus sign", "+5", 5},
    {"sign alone gives 0", "-", 0},
    {"two signs give 0", "+-1", 0},
    {"blank after the sign ends the number", "- 3", 0},
    {"stops at an inner blank", "1 2", 1},
    {"leading zeros", "00080", 80},
    {"hex prefix is not read", "0x10", 0},
    {"decimal point ends the number", "8370.5", 8370},
    {"largest 32-bit value", "2147483647", std::numeric_limits<int32_t>::max()},
    {"smallest 32-bit value", "-2147483648", std::numeric_limits<int32_t>::min()},
    {"overflow stays at the top", "2147483648", std::numeric_limits<int32_t>::max()},
    {"long overflow stays at the top", "99999999999999999999999", std::numeric_limits<int32_t>::max()},
    {"underflow stays at the bottom", "-99999999999999999999999", std::numeric_limits<int32_t>::min()},
    {"text ends at NUL",
     std::string_view("1\0"
                      "2",
                      3),
     1},
};

TEST(ParseLeadingInt, ReadsTheLeadingDecimalNumber)
{
    for (const LeadingIntCase& row : kRows) {
        SCOPED_TRACE(row.pszName);
        EXPECT_EQ(ParseLeadingInt(row.strText), row.nExpected);
    }
}

} // namespace
