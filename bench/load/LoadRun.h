#pragma once
// The measurements of one run of the load generator, each against a fresh relay, and the targets
// judged from them.

#include "FanoutPlot.h"
#include "LoadOptions.h"
#include "ResultTable.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What one loaded run (16 viewers and the round-trip probe, perhaps one viewer stalled) measured.
struct LoadedRun {
    double m_dSeconds = 0;
    double m_dReaderMBps = 0;       // mean over the viewers that kept reading (viewer 0 left out)
    double m_dSlowestReaderMBps = 0;
    size_t m_nRoundTrips = 0;
    double m_dP50Us = 0, m_dP99Us = 0, m_dMaxUs = 0;
    double m_dRssMiB = 0;           // the relay's resident memory at the end of the window
    double m_dMaxRssMiB = 0;        // the largest sampled during the window
    double m_dHwmMiB = 0;           // its peak as the kernel kept it
    double m_dBacklogMiB = 0;       // what the stalled viewer had not taken when the window ended
    double m_dQueueLimitMiB = 0;
    bool m_bStalledStayed = true;
    bool m_bUnderMemoryBound = true; // peak memory under the queue limit plus 64 MiB
    double m_dCpuPerGB = 0;
};

class CLoadRun {
public:
    CLoadRun(const LoadOptions& options, CResultTable& table) : m_options(options), m_table(table) {}

    void RunBaseline();
    void RunFanOut();
    void RunLatency();
    void RunIsolation();
    void JudgeTargets();

    const std::vector<FanoutPoint>& Points() const { return m_points; }
    std::vector<ForwarderLine> Forwarders() const;

private:
    struct Throughput {
        double m_dMBps = 0;
        double m_dMsgsPerS = 0;
        double m_dCpuPerGB = 0;
    };

    std::optional<Throughput> MeasureForwarder(size_t nBufferBytes, size_t nDataBytes);
    void MeasureFanOutCell(size_t nViewers, size_t nDataBytes);
    std::optional<LoadedRun> MeasureLoaded(size_t nViewers, bool bStallOne, double dSeconds, size_t nQueueLimit);
    void AddLatencyRows(const std::string& strScenario, const LoadedRun& run);
    void Problem(const std::string& strWhat);

    const LoadOptions& m_options;
    CResultTable& m_table;
    std::map<size_t, Throughput> m_forwarder;                 // by data size, 1 MiB buffer
    std::map<std::pair<size_t, size_t>, Throughput> m_fanout; // by viewers and data size, totals
    std::vector<FanoutPoint> m_points;
    std::optional<LoadedRun> m_idle;
    std::optional<LoadedRun> m_loaded;
    std::optional<LoadedRun> m_reading; // the isolation run with every viewer reading
    std::optional<LoadedRun> m_stalled;
    uint64_t m_nIntegrityCompared = 0;
    uint64_t m_nIntegrityDecoded = 0;
    uint64_t m_nIntegrityBad = 0;
    uint64_t m_nIntegrityLost = 0;
    uint64_t m_nIntegrityClosed = 0;
};
