#pragma once
// The whole text of a file that an operator names (a list, a configuration), read as if the path
// were hostile: whatever is there may be a directory, a FIFO that would block the reader until
// someone writes to it, a device that never ends (/dev/zero) or a file that grows while it is read.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

struct RegularFileText {
    std::string m_strText;
    struct stat m_status {}; // of the file that was read, not of what the path names now
};

// Opens the path without blocking and without taking it as a controlling terminal, and reads it
// only if what was opened is a regular file of at most nMaxBytes; it stops at the limit even when
// the file grew after it was opened. Nothing on any failure: strWhy then says why ("it is a
// directory, not a regular file", "it is larger than 100 bytes", or errno's text).
std::optional<RegularFileText> ReadRegularFile(const std::string& strPath, size_t nMaxBytes, std::string& strWhy);
