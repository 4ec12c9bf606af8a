#include "host/StartUp.h"

#include "relay/ConnectionCounter.h"
#include "wire/DebugTrace.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <malloc.h>
#include <string_view>
#include <unistd.h>

int64_t SeedConnectionCounter()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const int64_t nFirst = ConnectionSeedFromLocalTime(local);
    DebugTrace("Vexa Relay starting; first connection number %lld\n", static_cast<long long>(nFirst));
    return nFirst;
}

std::string ProfilePathForExecutable(const std::string& strExecutable)
{
    std::string strBase = strExecutable;
    if (const auto nSlash = strBase.find_last_of('/'); nSlash != std::string::npos)
        strBase.erase(0, nSlash + 1);
    if (strBase.empty())
        strBase = "vexa-relay";
    return "./" + strBase + ".INI";
}

std::string RunningExecutablePath()
{
    // The kernel's link to the running file names the file itself, not the link it was started by.
    std::string strPath(PATH_MAX, '\0');
    const ssize_t nLength = readlink("/proc/self/exe", strPath.data(), strPath.size());
    if (nLength <= 0 || static_cast<size_t>(nLength) >= strPath.size())
        return {};
    strPath.resize(static_cast<size_t>(nLength));
    // A file replaced or removed while it runs (an upgrade) keeps its name with this mark added.
    constexpr std::string_view kDeleted = " (deleted)";
    if (strPath.ends_with(kDeleted))
        strPath.resize(strPath.size() - kDeleted.size());
    return strPath;
}

std::string ProfilePathForThisProgram(const std::string& strArgv0)
{
    const std::string strExecutable = RunningExecutablePath();
    return ProfilePathForExecutable(strExecutable.empty() ? strArgv0 : strExecutable);
}

void KeepFrameMemoryInHeap(uint32_t nMaxFrameBytes)
{
    // The allocator accepts at most 32 MiB as its mapping threshold; larger frames are mapped.
    constexpr size_t kMaxMmapThreshold = size_t{32} << 20;
    const size_t nFrame = size_t{nMaxFrameBytes} + 4096;
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min(nFrame, kMaxMmapThreshold)));
    // A few frames' worth may stay free at the top of the heap before it is trimmed.
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<size_t>(nFrame * 4, INT32_MAX)));
}
