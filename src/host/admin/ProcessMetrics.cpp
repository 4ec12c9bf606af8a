#include "host/admin/ProcessMetrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The boot time (btime of /proc/stat), in seconds since the epoch.
std::optional<double> BootTime()
{
    std::ifstream in("/proc/stat");
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.rfind("btime ", 0) == 0)
            return std::stod(strLine.substr(6));
    }
    return std::nullopt;
}

// Field 22 of /proc/self/stat: the start, in clock ticks after boot. The name (field 2) may hold
// blanks and parentheses, so the fields are counted from its last ")".
std::optional<double> StartTicks()
{
    std::ifstream in("/proc/self/stat");
    std::string strStat;
    std::getline(in, strStat);
    const size_t nName = strStat.rfind(')');
    if (nName == std::string::npos)
        return std::nullopt;
    std::istringstream fields(strStat.substr(nName + 1));
    std::string strField;
    // After the name: field 3 (state) is the first; field 22 is the twentieth.
    for (int nField = 3; nField <= 22; ++nField) {
        if (!(fields >> strField))
            return std::nullopt;
    }
    return std::stod(strField);
}

} // namespace

ProcessFigures ReadProcessFigures()
{
    ProcessFigures figures;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        figures.m_dCpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    if (std::FILE* pStatm = std::fopen("/proc/self/statm", "re")) {
        unsigned long long nSize = 0, nResident = 0;
        if (std::fscanf(pStatm, "%llu %llu", &nSize, &nResident) == 2)
            figures.m_nResidentBytes = nResident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        std::fclose(pStatm);
    }
    if (DIR* pDir = opendir("/proc/self/fd")) {
        while (const dirent* pEntry = readdir(pDir)) {
            if (pEntry->d_name[0] != '.')
                ++figures.m_nOpenDescriptors;
        }
        closedir(pDir);
        // The directory's own descriptor, open only while it was read.
        if (figures.m_nOpenDescriptors > 0)
            --figures.m_nOpenDescriptors;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0)
        figures.m_nMaxDescriptors = static_cast<uint64_t>(limit.rlim_cur);
    const long nTicks = sysconf(_SC_CLK_TCK);
    const auto boot = BootTime();
    const auto start = StartTicks();
    if (boot && start && nTicks > 0)
        figures.m_startTime = *boot + *start / static_cast<double>(nTicks);
    return figures;
}
