#pragma once
// The first line of a small text file, as the programs read a password or a key input from one.

#include <optional>
#include <string>

// The file's first line without its line end (LF, or the CR of CR LF; any other CR is kept, and so
// are blanks). An empty file gives an empty line. Nothing when the file cannot be opened or read
// (a directory opens on Linux but cannot be read).
std::optional<std::string> ReadFirstLine(const std::string& strPath);
