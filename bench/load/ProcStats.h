#pragma once
// What the kernel says a process has cost so far: CPU time (utime + stime of /proc/<pid>/stat,
// all threads) and memory (VmRSS and VmHWM of /proc/<pid>/status).

#include <cstdint>
#include <optional>
#include <sys/types.h>

struct ProcSample {
    double m_dCpuSeconds = 0; // user + system time
    double m_dUserSeconds = 0;
    double m_dSystemSeconds = 0;
    uint64_t m_nRssBytes = 0; // resident now
    uint64_t m_nHwmBytes = 0; // resident at its peak
};

std::optional<ProcSample> ReadProcSample(pid_t nPid);

// MemAvailable of /proc/meminfo, 0 when unknown.
uint64_t AvailableMemoryBytes();
