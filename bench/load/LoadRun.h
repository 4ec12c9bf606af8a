#pragma once
// The measurements of one run of the load generator, each against a fresh relay, and the targets
// judged from them.

#include "FanOut.h"
#include "FanoutPlot.h"
#include "LoadOptions.h"
#include "RelayProcess.h"
#include "ResultTable.h"
#include "RoundTripProbe.h"
#include "SessionPlots.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What one loaded run (16 viewers and the round-trip probe, perhaps one viewer stalled) measured.
struct LoadedRun {
    double m_dSeconds = 0;
    double m_dReaderMBps = 0; // mean over the viewers that kept reading (viewer 0 left out)
    double m_dSlowestReaderMBps = 0;
    size_t m_nRoundTrips = 0;
    double m_dP50Us = 0, m_dP99Us = 0, m_dMaxUs = 0;
    double m_dRssMiB = 0;     // the relay's resident memory at the end of the window
    double m_dMaxRssMiB = 0;  // the largest sampled during the window
    double m_dHwmMiB = 0;     // its peak as the kernel kept it
    double m_dBacklogMiB = 0; // what the stalled viewer had not taken when the window ended
    double m_dQueueLimitMiB = 0;
    bool m_bStalledStayed = true;
    bool m_bUnderMemoryBound = true; // peak memory under the queue limit plus 64 MiB
    double m_dCpuPerGB = 0;
    double m_dCpuSeconds = 0; // the relay's CPU time over the window
};

// What one many-sessions window measured.
struct SessionRun {
    double m_dSeconds = 0;
    double m_dTotalMBps = 0;       // delivered to all viewers of all sessions
    double m_dMeanSessionMBps = 0; // delivered to one session's viewers together
    double m_dMinSessionMBps = 0;
    double m_dMaxSessionMBps = 0;
    double m_dAskedSessionMBps = 0;    // K x the server's pace; 0 when flat out
    size_t m_nSessionsAtRate = 0;      // sessions that got at least 97 % of what was asked
    double m_dCpuPercent = 0;          // relay CPU time over the window, in % of one core
    double m_dCpuPerGB = 0;            // relay CPU time over the window per GB delivered
    double m_dGeneratorCpuPercent = 0; // the load generator's own, in % of one core
    double m_dRssMiB = 0;
    size_t m_nRoundTrips = 0;
    double m_dP50Us = 0, m_dP99Us = 0, m_dMaxUs = 0;
};

// The probe's round trips with idle logged-in peers connected beside it.
struct IdlePeersRun {
    size_t m_nPeers = 0;        // asked for
    size_t m_nAdmitted = 0;     // in by the end of the setup time
    double m_dSetupSeconds = 0; // until every idle peer was admitted, or the time was up
    double m_dBytesPerPeer = 0; // the relay's RSS growth over the idle peers, per peer
    double m_dCpuPerPeerUs = 0; // the relay's CPU time over the admissions, per peer admitted
    double m_dRssMiB = 0;
    size_t m_nRoundTrips = 0;
    double m_dP50Us = 0, m_dP99Us = 0, m_dMaxUs = 0;
};

class CLoadRun {
public:
    CLoadRun(const LoadOptions& options, CResultTable& table) : m_options(options), m_table(table) {}

    void RunBaseline();
    void RunFanOut();
    void RunLatency();
    void RunIsolation();
    void RunSessions();
    void RunCapacity();
    void RunIdlePeers();
    // One session beside a flood of /status requests and beside a storm of SIGHUPs.
    void RunAdmin();
    // The forwarding targets, each figure beside socat's of the same round.
    void RunTargets();
    void JudgeTargets();
    // The pictures of the many-sessions scenarios into the folder; false with the reason.
    bool DrawSessionPlots(const PlotSetup& setup, std::string& strError) const;

    const std::vector<FanoutPoint>& Points() const { return m_points; }
    std::vector<ForwarderLine> Forwarders() const;

private:
    struct Throughput {
        double m_dMBps = 0;
        double m_dMsgsPerS = 0;
        double m_dCpuPerGB = 0;
        double m_dCpuPercent = 0;          // of one core, over the window
        double m_dGeneratorCpuPercent = 0; // the load generator's own
    };

    std::optional<Throughput> MeasureForwarder(size_t nBufferBytes, size_t nDataBytes);
    void MeasureFanOutCell(size_t nViewers, size_t nDataBytes);
    // The capacity scenario's flat-out runs and their anchor, without the loads that follow.
    void MeasureCapacity();
    std::optional<LoadedRun> MeasureLoaded(size_t nViewers, bool bStallOne, double dSeconds, size_t nQueueLimit);
    void AddLatencyRows(const std::string& strScenario, const LoadedRun& run);
    // bProbe: the round-trip probe beside the sessions (its traffic then counts in the relay's CPU).
    std::optional<SessionRun> MeasureSessions(const SessionWorkload& workload, const RelayArgSet& args,
                                              const std::string& strWhat, bool bProbe = true);
    void AddSessionRows(const std::string& strScenario, const SessionRun& run);
    // dBytesPerSecond: each sender's pace, 0 for flat out.
    std::optional<Throughput> MeasureParallelForwarders(size_t nForwarders, size_t nDataBytes,
                                                        double dBytesPerSecond = 0);
    // The best of the forwarders measured before and after the relay (by throughput), with its rows.
    void AddAnchorRows(const std::string& strScenario, const std::string& strWhen, const Throughput& anchor,
                       std::optional<Throughput>& best);
    // The idle round trip through socat to a peer that answers: nRoundTrips of them at most.
    struct EchoRun {
        size_t m_nRoundTrips = 0;
        double m_dP50Us = 0, m_dP99Us = 0, m_dMaxUs = 0;
        double m_dCpuPerRoundTripUs = 0; // socat's
    };
    std::optional<EchoRun> MeasureSocatEcho(size_t nRoundTrips);
    void AddAgainstSocat(SocatComparison row);
    std::optional<IdlePeersRun> MeasureIdlePeers(size_t nPeers, const RelayArgSet& args);
    enum class AdminLoad { None, StatusFlood, ReloadStorm };
    // nDone: the requests answered or the signals sent in the window.
    std::optional<LoadedRun> MeasureBesideAdmin(AdminLoad load, const std::string& strWhat, size_t& nDone);
    void CountChecks(const FanOutChecks& checks);
    void JudgeSessionTargets();
    // A relay of the run's program, or the probe logged in to it; on a failure the problem is
    // reported under strWhat.
    bool StartRelay(CRelayProcess& relay, RelaySetup setup, const std::string& strWhat);
    bool StartProbe(CRoundTripProbe& probe, const CRelayProcess& relay, const std::string& strWhat);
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
    // The many-sessions scenarios, by relay argument set (label) and workload name.
    std::map<std::pair<std::string, std::string>, SessionRun> m_sessionRuns;
    std::optional<Throughput> m_parallelForwarders;
    size_t m_nParallelForwarders = 0;
    std::vector<std::pair<std::string, SessionRun>> m_capacity; // by relay argument set, in order
    std::vector<std::pair<std::string, std::vector<std::pair<size_t, SessionRun>>>> m_loadLatency; // by set: % -> run
    std::vector<std::pair<std::string, std::vector<IdlePeersRun>>> m_idlePeers;                    // by set
    std::vector<CpuLine> m_cpuLines; // CPU per GB against the load: the relay and the paced socat streams
    uint64_t m_nIntegrityCompared = 0;
    uint64_t m_nIntegrityDecoded = 0;
    uint64_t m_nIntegrityBad = 0;
    uint64_t m_nIntegrityLost = 0;
    uint64_t m_nIntegrityClosed = 0;
};
