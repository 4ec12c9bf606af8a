/*
 * Packs a broken-down local time into decimal digits; tm_year counts from 1900 and tm_mon from 0,
 * hence the additions.
 */
#include "relay/ConnectionCounter.h"

int64_t ConnectionSeedFromLocalTime(const std::tm& localTime)
{
    return int64_t{localTime.tm_year + 1900} * 10'000'000'000 + int64_t{localTime.tm_mon + 1} * 100'000'000 +
           int64_t{localTime.tm_mday} * 1'000'000 + int64_t{localTime.tm_hour} * 10'000 +
           int64_t{localTime.tm_min} * 100 + int64_t{localTime.tm_sec};
}
