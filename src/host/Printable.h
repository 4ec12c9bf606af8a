#pragma once
// Peer names are outside input: before they reach a terminal or a log they are made printable.
// Valid UTF-8 without control characters passes as it is; every other byte (C0 controls, DEL,
// the C1 controls U+0080..U+009F such as CSI, which terminals obey in raw form 0x9B and as C2 9B
// alike, and every byte of an invalid UTF-8 sequence, for example Latin-1 text) is written as
// \xHH, so a name can neither move the cursor, clear the screen, forge a line nor reach the
// terminal as bytes it may read as anything else. The one rule for the console and the log.

#include <string>
#include <string_view>

std::string Printable(std::string_view strText);
