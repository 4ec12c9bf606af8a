#pragma once
// What a test can read of a child process from /proc: its resident memory and the processor time
// it used.

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

// Resident set size in bytes; 0 when it cannot be read.
inline size_t ChildRssBytes(pid_t nPid)
{
    std::ifstream in("/proc/" + std::to_string(nPid) + "/status");
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.rfind("VmRSS:", 0) == 0)
            return std::stoull(strLine.substr(6)) * 1024;
    }
    return 0;
}

// User plus system processor time in milliseconds; -1 when it cannot be read.
inline int64_t ChildCpuMs(pid_t nPid)
{
    std::ifstream in("/proc/" + std::to_string(nPid) + "/stat");
    std::string strStat;
    std::getline(in, strStat);
    // The command name may hold blanks; the fields after it are counted from its closing bracket.
    const size_t nClose = strStat.rfind(')');
    if (nClose == std::string::npos)
        return -1;
    std::istringstream fields(strStat.substr(nClose + 2));
    std::string strField;
    int64_t nUser = 0, nSystem = 0;
    for (int nField = 3; fields >> strField; ++nField) {
        if (nField == 14)
            nUser = std::stoll(strField);
        if (nField == 15) {
            nSystem = std::stoll(strField);
            return (nUser + nSystem) * 1000 / sysconf(_SC_CLK_TCK);
        }
    }
    return -1;
}
