#pragma once
// What start-up fixes before the controller runs: the connection counter's seed and the profile
// file's path.

#include <string>

// Seeds g_nNextConnection from the local time now (YYYYMMDDhhmmss).
void SeedConnectionCounter();

// The profile file of an executable: its base name followed by ".INI", in the current working
// directory, so the same program started from two folders uses two profiles.
std::string ProfilePathForExecutable(const std::string& strArgv0);
