/*
 * Turns text into a 32-bit number in one pass, clamping instead of overflowing.
 */
#include "settings/LeadingInt.h"

#include <limits>

namespace {

bool IsBlank(char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

} // namespace

int32_t ParseLeadingInt(std::string_view strText)
{
    size_t nPos = 0;
    while (nPos < strText.size() && IsBlank(strText[nPos]))
        ++nPos;

    bool bNegative = false;
    if (nPos < strText.size() && (strText[nPos] == '+' || strText[nPos] == '-')) {
        bNegative = strText[nPos] == '-';
        ++nPos;
    }

    // Magnitude up to one past INT32_MAX is enough to tell every overflow apart.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t nMagnitude = 0;
    for (; nPos < strText.size() && strText[nPos] >= '0' && strText[nPos] <= '9'; ++nPos) {
        // The clamp keeps the magnitude at 2147483648 or less before each step, so ten times it
        // plus a digit fits in 64 bits however many digits follow.
        nMagnitude = nMagnitude * 10 + (strText[nPos] - '0');
        if (nMagnitude > kLimit)
            nMagnitude = kLimit;
    }

    // The lower end, -2147483648, is exactly -kLimit, so only the positive side needs one more
    // clamp, from 2147483648 to 2147483647.
    if (bNegative)
        return static_cast<int32_t>(-nMagnitude);
    if (nMagnitude >= kLimit)
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(nMagnitude);
}
