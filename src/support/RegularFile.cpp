#include "support/RegularFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

std::string KindOf(mode_t nMode)
{
    if (S_ISDIR(nMode))
        return "a directory";
    if (S_ISFIFO(nMode))
        return "a FIFO";
    if (S_ISCHR(nMode))
        return "a character device";
    if (S_ISBLK(nMode))
        return "a block device";
    if (S_ISSOCK(nMode))
        return "a socket";
    return "not a regular file";
}

// Closes the descriptor whichever way the read ends.
class CDescriptor {
public:
    explicit CDescriptor(int nFd) : m_nFd(nFd) {}
    ~CDescriptor()
    {
        if (m_nFd >= 0)
            ::close(m_nFd);
    }
    CDescriptor(const CDescriptor&) = delete;
    CDescriptor& operator=(const CDescriptor&) = delete;
    int Get() const { return m_nFd; }

private:
    int m_nFd;
};

} // namespace

std::optional<RegularFileText> ReadRegularFile(const std::string& strPath, size_t nMaxBytes, std::string& strWhy)
{
    // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer. What is opened is looked
    // at through the descriptor, so a path swapped between a check and the open cannot slip by.
    const CDescriptor fd(::open(strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.Get() < 0) {
        strWhy = std::strerror(errno);
        return std::nullopt;
    }
    RegularFileText file;
    if (::fstat(fd.Get(), &file.m_status) != 0) {
        strWhy = std::string("fstat: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(file.m_status.st_mode)) {
        strWhy = "it is " + KindOf(file.m_status.st_mode) + ", not a regular file";
        return std::nullopt;
    }
    const auto TooLarge = [&] {
        strWhy = "it is larger than " + std::to_string(nMaxBytes) + " bytes";
        return std::nullopt;
    };
    if (file.m_status.st_size < 0 || static_cast<unsigned long long>(file.m_status.st_size) > nMaxBytes)
        return TooLarge();
    // The size is a hint for the buffer, not a bound on the read: the file may grow meanwhile. One
    // byte past the limit tells a file at the limit from one past it.
    file.m_strText.resize(static_cast<size_t>(file.m_status.st_size) + 1);
    size_t nHave = 0;
    while (true) {
        if (nHave == file.m_strText.size()) {
            if (nHave > nMaxBytes)
                return TooLarge();
            file.m_strText.resize(std::min(nMaxBytes + 1, nHave * 2 + 4096));
        }
        const ssize_t nRead = ::read(fd.Get(), file.m_strText.data() + nHave, file.m_strText.size() - nHave);
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead < 0) {
            strWhy = std::strerror(errno);
            return std::nullopt;
        }
        if (nRead == 0)
            break;
        nHave += static_cast<size_t>(nRead);
    }
    if (nHave > nMaxBytes)
        return TooLarge();
    file.m_strText.resize(nHave);
    return file;
}
