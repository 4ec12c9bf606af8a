/*
 * Turns the text of the kernel's /proc files into numbers, reading each file anew on every call. A
 * process whose stat file cannot be read gives no sample, while a memory field that is not found
 * counts as 0.
 */
#include "ProcStats.h"

#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// "VmRSS:	  1234 kB" and the like.
uint64_t KilobyteField(const std::string& strText, const std::string& strKey)
{
    const auto nAt = strText.find(strKey);
    if (nAt == std::string::npos)
        return 0;
    // Extraction skips the blanks after the key and stops at the unit.
    std::istringstream in(strText.substr(nAt + strKey.size()));
    uint64_t nKb = 0;
    in >> nKb;
    return nKb * 1024;
}

std::string ReadWhole(const std::string& strPath)
{
    // A file that cannot be opened yields an empty string, which the callers handle as missing
    // data.
    std::ifstream in(strPath);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace

std::optional<ProcSample> ReadProcSample(pid_t nPid)
{
    const std::string strDir = "/proc/" + std::to_string(nPid);
    const std::string strStat = ReadWhole(strDir + "/stat");
    // The command name may hold spaces and parentheses; the fields start after the last ')'.
    const auto nClose = strStat.rfind(')');
    if (nClose == std::string::npos)
        return std::nullopt;
    // Skips the parenthesis and the blank after it, so the first word read is field 3.
    std::istringstream fields(strStat.substr(nClose + 2));
    std::string strField;
    // Field 3 (state) is the first after the name; utime and stime are fields 14 and 15.
    unsigned long long nUtime = 0, nStime = 0;
    for (int nField = 3; nField <= 15 && fields >> strField; ++nField) {
        if (nField == 14)
            nUtime = std::stoull(strField);
        else if (nField == 15)
            nStime = std::stoull(strField);
    }
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
    const double dTick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    ProcSample sample;
    sample.m_dUserSeconds = static_cast<double>(nUtime) / dTick;
    sample.m_dSystemSeconds = static_cast<double>(nStime) / dTick;
    sample.m_dCpuSeconds = sample.m_dUserSeconds + sample.m_dSystemSeconds;
    const std::string strStatus = ReadWhole(strDir + "/status");
    sample.m_nRssBytes = KilobyteField(strStatus, "VmRSS:");
    sample.m_nHwmBytes = KilobyteField(strStatus, "VmHWM:");
    return sample;
}

uint64_t AvailableMemoryBytes()
{
    return KilobyteField(ReadWhole("/proc/meminfo"), "MemAvailable:");
}
