#pragma once
// What start-up fixes before the controller runs: the connection counter's seed and the profile
// file's path.

#include <cstdint>
#include <string>

// The number the first connection is greeted with: the local time now (YYYYMMDDhhmmss). Written
// to the debug trace.
int64_t SeedConnectionCounter();

// The profile file of an executable: its base name followed by ".INI", in the current working
// directory, so the same program started from two folders uses two profiles.
std::string ProfilePathForExecutable(const std::string& strExecutable);

// The profile file of this process: named after the executable file that runs, whatever name or
// link it was started under. `strArgv0` stands in only where the system cannot tell that file.
std::string ProfilePathForThisProgram(const std::string& strArgv0);

// The path of the executable file this process runs, links resolved; empty when unknown.
std::string RunningExecutablePath();

// Keeps the memory of freed frames in the heap for the next ones. By default the allocator hands
// large blocks back to the system as soon as they are freed, so every large message would fault in
// and clear fresh pages three times over (the frame, its plain text, its data).
void KeepFrameMemoryInHeap(uint32_t nMaxFrameBytes);
