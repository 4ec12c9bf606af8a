#pragma once
// Reads a stored number the way the profile's users always have: leading blanks, an optional sign,
// then decimal digits up to the first other character. A text without leading digits gives 0; a
// number beyond the 32-bit range gives the nearest end of the range.

#include <cstdint>
#include <string_view>

int32_t ParseLeadingInt(std::string_view strText);
