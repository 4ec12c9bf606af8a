#pragma once
// Peer names are outside input: before they reach a terminal or a log, control bytes become '?',
// so a name cannot move the cursor, clear the screen or forge a line.

#include <string>

std::string Printable(std::string strText);
