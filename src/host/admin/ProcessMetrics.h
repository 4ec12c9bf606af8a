#pragma once
// The process's own figures, as Prometheus's client libraries give them under process_*: CPU time,
// resident memory, open and allowed descriptors, start time. Read from the kernel at each scrape.

#include <cstdint>
#include <optional>

struct ProcessFigures {
    double m_dCpuSeconds = 0; // user and system
    uint64_t m_nResidentBytes = 0;
    uint64_t m_nOpenDescriptors = 0;
    uint64_t m_nMaxDescriptors = 0;    // the soft limit
    std::optional<double> m_startTime; // seconds since the epoch; unknown without /proc
};

ProcessFigures ReadProcessFigures();
