#pragma once
// The number the next accepted connection is greeted with. Start-up seeds it from the local time
// (YYYYMMDDhhmmss); every greeting takes its value and adds 1.

#include <cstdint>
#include <ctime>

extern int64_t g_nNextConnection;

// The local time written as the decimal number YYYYMMDDhhmmss.
int64_t ConnectionSeedFromLocalTime(const std::tm& localTime);
