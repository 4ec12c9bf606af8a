/*
 * Measures the relay scenario by scenario and writes the figures, notes and verdicts into one
 * table. The measuring methods share a pattern: start a fresh relay or socat, connect the load,
 * let it warm up, take snapshots at both ends of a window, and compute rates from the differences.
 * The Run methods turn the results into rows and keep them in members, where later steps find
 * them: ratios to socat need the baseline first, and the targets reuse capacity, fan-out and idle
 * figures. JudgeTargets and DrawSessionPlots read those members, so they belong after the
 * scenarios. A failed measurement leaves a note and an absent result, which the readers check for.
 */
#include "LoadRun.h"

#include "AdminLoad.h"
#include "EchoPath.h"
#include "FanOut.h"
#include "ForwarderBaseline.h"
#include "IdlePeers.h"
#include "RelayProcess.h"
#include "RoundTripProbe.h"
#include "SessionLoad.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Throughput and cost are in decimal units, memory in binary ones; the units printed in the rows
// depend on using the right constant.
constexpr double kMB = 1e6;
constexpr double kGB = 1e9;
constexpr double kMiB = 1024.0 * 1024.0;
// The buffer socat gets wherever it serves as the yardstick. The default size below is measured
// once for the record and enters no ratio.
constexpr size_t kForwarderBufferBytes = 1024 * 1024;
constexpr size_t kSocatDefaultBufferBytes = 8192;
// Handed to Stop() after the last snapshot of a window, so the draining is not part of a measured
// time.
constexpr int kDrainMs = 5000;
// The scenario names of the latency and isolation runs spell this number out as "x16", so they
// have to change with it.
constexpr size_t kLoadedViewers = 16;
// Longest loaded window when it runs until enough round trips are done.
constexpr double kLoadedLimitSeconds = 15;
// Also the step in which MeasureLoaded looks again whether enough round trips are done.
constexpr int kRssSampleMs = 20;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Sleeps for the time, sampling the relay's resident memory; returns the largest sample.
uint64_t WatchMemory(const CRelayProcess& relay, Clock::duration duration)
{
    // Stays 0 when no sample could be taken during the whole time.
    uint64_t nMax = 0;
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        if (const auto sample = relay.Sample())
            nMax = std::max(nMax, sample->m_nRssBytes);
        // The last sleep is cut to what is left, so the window does not overrun by a sampling
        // step. If sampling itself used up the rest, the duration is negative and sleep_for
        // returns at once.
        std::this_thread::sleep_for(
            std::min<Clock::duration>(std::chrono::milliseconds(kRssSampleMs), end - Clock::now()));
    }
    return nMax;
}

// Nearest rank, without interpolation: for 5 samples the fraction 0.50 gives ceil(2.5) - 1 = 2,
// the third smallest; for 10 samples 0.99 gives index 9, the largest. No samples give 0. The
// vector is taken by value because the selection reorders it.
double Percentile(std::vector<double> samples, double dFraction)
{
    if (samples.empty())
        return 0;
    const size_t nAt = static_cast<size_t>(std::ceil(dFraction * static_cast<double>(samples.size()))) - 1;
    // Puts just the wanted element in its sorted place, which costs less than sorting all of the
    // samples.
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(std::min(nAt, samples.size() - 1)),
                     samples.end());
    return samples[std::min(nAt, samples.size() - 1)];
}

std::string FanOutScenario(size_t nViewers, size_t nDataBytes)
{
    return "fanout " + SizeName(nDataBytes) + " x" + std::to_string(nViewers);
}

std::string ForwarderScenario(size_t nDataBytes)
{
    return "baseline socat " + SizeName(nDataBytes);
}

// The round trips' figures of a run, from the probe's samples (in microseconds).
template <typename Run> void PutRoundTrips(Run& run, const std::vector<double>& samples)
{
    // A template because several result types carry these same four fields. Without samples all
    // figures become 0, so readers that divide by them or by the count have to test first.
    run.m_nRoundTrips = samples.size();
    run.m_dP50Us = Percentile(samples, 0.50);
    run.m_dP99Us = Percentile(samples, 0.99);
    run.m_dMaxUs = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

std::string ProbeProblems(const CRoundTripProbe& probe)
{
    return std::to_string(probe.Bad()) + " bad round-trip messages, " + std::to_string(probe.TimedOut()) +
           " answers not back within 2 s";
}

// Progress goes to stderr and does not enter the table; Problem() does both.
void Say(const std::string& strLine)
{
    std::fprintf(stderr, "vexa-load: %s\n", strLine.c_str());
}

} // namespace

// Takes the setup by value and puts the program in itself, so callers fill in only what differs
// from the defaults. A failure is already noted when false comes back; the caller just gives up
// its measurement.
bool CLoadRun::StartRelay(CRelayProcess& relay, RelaySetup setup, const std::string& strWhat)
{
    setup.m_strProgram = m_options.m_strRelay;
    std::string strError;
    if (!relay.Start(setup, strError)) {
        Problem(strWhat + ": relay: " + strError);
        return false;
    }
    Say("relay pid " + std::to_string(relay.Pid()));
    return true;
}

// Connects the probe without starting its round trips: callers do that with Start() once their
// window begins.
bool CLoadRun::StartProbe(CRoundTripProbe& probe, const CRelayProcess& relay, const std::string& strWhat)
{
    std::string strError;
    if (!probe.Setup(relay.Port(), relay.Password(), strError)) {
        Problem(strWhat + ": probe: " + strError);
        return false;
    }
    return true;
}

// A problem is shown at once and kept as a note in the table. It does not end the run or change a
// verdict by itself.
void CLoadRun::Problem(const std::string& strWhat)
{
    Say(strWhat);
    m_table.AddNote(strWhat);
}

// ---------------------------------------------------------------------------------------------
// Baseline: socat between one sender and one receiver.

std::optional<CLoadRun::Throughput> CLoadRun::MeasureForwarder(size_t nBufferBytes, size_t nDataBytes)
{
    // One socat between one sender and one receiver. The result is absent only when the setup
    // fails; bad or lost frames are noted and the figures still returned.
    CForwarderBaseline forwarder;
    std::string strError;
    if (!forwarder.Setup(m_options.m_strSocat, nBufferBytes, nDataBytes, strError)) {
        Problem("baseline " + SizeName(nDataBytes) + ": " + strError);
        return std::nullopt;
    }
    forwarder.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(m_options.m_nWarmupMs));
    // Traffic, socat's CPU time and the generator's own are read in the same order at both ends of
    // the window, so the small delays between the readings largely cancel out.
    const ForwarderSnapshot first = forwarder.Snapshot();
    const auto cpuFirst = forwarder.Sample();
    const auto ownFirst = ReadProcSample(::getpid());
    std::this_thread::sleep_for(std::chrono::milliseconds(m_options.m_nWindowMs));
    const ForwarderSnapshot last = forwarder.Snapshot();
    const auto cpuLast = forwarder.Sample();
    const auto ownLast = ReadProcSample(::getpid());
    // Comes before the counters of bad and lost frames are read, so that those also cover what was
    // still under way at the end of the window.
    forwarder.Stop(kDrainMs);

    // Taken from the snapshots' own times, since a sleep may last longer than asked.
    const double dSeconds = Seconds(last.m_at - first.m_at);
    Throughput result;
    // For example 3e9 bytes in 2 s are 1500 MB/s; if socat used 1.5 s of CPU time for them, that
    // is 75 % of one core and 0.5 s per GB.
    result.m_dMBps = static_cast<double>(last.m_nBytes - first.m_nBytes) / kMB / dSeconds;
    result.m_dMsgsPerS = static_cast<double>(last.m_nFrames - first.m_nFrames) / dSeconds;
    if (cpuFirst && cpuLast)
        result.m_dCpuPercent = (cpuLast->m_dCpuSeconds - cpuFirst->m_dCpuSeconds) / dSeconds * 100;
    if (ownFirst && ownLast)
        result.m_dGeneratorCpuPercent = (ownLast->m_dCpuSeconds - ownFirst->m_dCpuSeconds) / dSeconds * 100;
    // Needs at least one byte in the window, or the cost would be a division by zero.
    if (cpuFirst && cpuLast && last.m_nBytes > first.m_nBytes)
        result.m_dCpuPerGB = (cpuLast->m_dCpuSeconds - cpuFirst->m_dCpuSeconds) /
                             (static_cast<double>(last.m_nBytes - first.m_nBytes) / kGB);
    if (forwarder.Bad() || forwarder.Lost() || forwarder.SendFailed())
        Problem("baseline " + SizeName(nDataBytes) + ": " + std::to_string(forwarder.Bad()) + " bad frames, " +
                std::to_string(forwarder.Lost()) + " lost" + (forwarder.SendFailed() ? ", sending failed" : ""));
    // These totals run across all scenarios and become the integrity rows of the table.
    m_nIntegrityCompared += forwarder.Compared();
    m_nIntegrityDecoded += forwarder.Decoded();
    m_nIntegrityBad += forwarder.Bad();
    return result;
}

// Fills m_forwarder by data size. The fan-out takes its ratios from there, so they appear only for
// sizes whose baseline has been measured before.
void CLoadRun::RunBaseline()
{
    for (const size_t nSize : m_options.m_dataSizes) {
        Say("baseline: socat -b " + std::to_string(kForwarderBufferBytes) + ", " + SizeName(nSize));
        const auto result = MeasureForwarder(kForwarderBufferBytes, nSize);
        if (!result)
            continue;
        m_forwarder[nSize] = *result;
        const std::string strScenario = ForwarderScenario(nSize);
        m_table.Add({strScenario, "msgs/s", result->m_dMsgsPerS, "", std::nullopt});
        m_table.Add({strScenario, "MB/s", result->m_dMBps, "MB/s", std::nullopt});
        m_table.Add({"cost", strScenario + ": CPU per GB", result->m_dCpuPerGB, "s/GB", std::nullopt});
    }
    // The forwarder's default buffer, for the record only: it is not the yardstick.
    if (!m_options.m_bQuick && !m_options.m_dataSizes.empty()) {
        // The last size in the list as given, which need not be the largest. This result goes into
        // the table but not into m_forwarder.
        const size_t nSize = m_options.m_dataSizes.back();
        Say("baseline: socat with its default buffer, " + SizeName(nSize));
        if (const auto result = MeasureForwarder(kSocatDefaultBufferBytes, nSize))
            m_table.Add({ForwarderScenario(nSize) + " (-b 8192)", "MB/s", result->m_dMBps, "MB/s", std::nullopt});
    }
}

// The baseline figures in the form the fan-out plot takes; empty when no baseline has succeeded.
std::vector<ForwarderLine> CLoadRun::Forwarders() const
{
    std::vector<ForwarderLine> lines;
    for (const auto& [nSize, result] : m_forwarder)
        lines.push_back({nSize, result.m_dMBps});
    return lines;
}

// ---------------------------------------------------------------------------------------------
// Fan-out: one server, K viewers, one data size.

void CLoadRun::MeasureFanOutCell(size_t nViewers, size_t nDataBytes)
{
    // Each cell has a relay of its own, so its peak memory and log belong to this cell alone. When
    // a setup fails, the cell is simply absent from m_fanout, and readers have to look it up with
    // find or count.
    const std::string strScenario = FanOutScenario(nViewers, nDataBytes);
    Say(strScenario);
    CRelayProcess relay;
    RelaySetup setup;
    if (!StartRelay(relay, setup, strScenario))
        return;
    std::string strError;
    CFanOut fan;
    if (!fan.Setup(relay.Port(), relay.Password(), {nViewers, nDataBytes, false}, strError)) {
        Problem(strScenario + ": " + strError);
        return;
    }
    fan.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(m_options.m_nWarmupMs));
    const FanOutSnapshot first = fan.Snapshot();
    const auto cpuFirst = relay.Sample();
    // Peak memory is the relay's VmHWM below; the samples only pace the window here.
    WatchMemory(relay, std::chrono::milliseconds(m_options.m_nWindowMs));
    const FanOutSnapshot last = fan.Snapshot();
    const auto cpuLast = relay.Sample();
    fan.Stop(kDrainMs);
    // Read after the drain and before the relay is stopped: the process has to be there to be
    // sampled, and its peak then includes the drain.
    const auto cpuEnd = relay.Sample();
    const FanOutChecks checks = fan.Checks();
    // Counted before relay.Stop(), so nothing the relay logs while it is being stopped can enter.
    const size_t nDeparted = relay.CountLogLines("departed");
    relay.Stop();

    const double dSeconds = Seconds(last.m_at - first.m_at);
    uint64_t nBytes = 0, nFrames = 0;
    // A negative value marks that no viewer has been looked at yet; starting from 0 would make 0
    // the minimum.
    double dSlowest = -1;
    for (size_t i = 0; i < nViewers; ++i) {
        // The counters run from the start of the traffic, so the window's share is the difference
        // of the two snapshots.
        const uint64_t nViewerBytes = last.m_viewerBytes[i] - first.m_viewerBytes[i];
        nBytes += nViewerBytes;
        nFrames += last.m_viewerFrames[i] - first.m_viewerFrames[i];
        const double dMBps = static_cast<double>(nViewerBytes) / kMB / dSeconds;
        dSlowest = dSlowest < 0 ? dMBps : std::min(dSlowest, dMBps);
    }
    Throughput total;
    // Sums the copies delivered to all viewers, not what the server sent: 16 viewers at 100 MB/s
    // each make 1600 MB/s, and the CPU cost below is per GB of such copies.
    total.m_dMBps = static_cast<double>(nBytes) / kMB / dSeconds;
    total.m_dMsgsPerS = static_cast<double>(nFrames) / dSeconds;
    if (cpuFirst && cpuLast && nBytes > 0)
        total.m_dCpuPerGB = (cpuLast->m_dCpuSeconds - cpuFirst->m_dCpuSeconds) / (static_cast<double>(nBytes) / kGB);
    // Kept under viewers and size in that order. JudgeTargets and RunTargets look cells up with
    // the same key, and the latter skips its own measurement when the cell is there.
    m_fanout[{nViewers, nDataBytes}] = total;
    m_points.push_back({nDataBytes, nViewers, total.m_dMBps});

    const double dViewers = static_cast<double>(nViewers);
    std::optional<double> ratio;
    // One socat stream has one receiver, so only the cell with a single viewer has a fair
    // counterpart.
    if (const auto forwarder = m_forwarder.find(nDataBytes); forwarder != m_forwarder.end() && nViewers == 1)
        ratio = total.m_dMBps / forwarder->second.m_dMBps;
    m_table.Add({strScenario, "msgs/s per viewer", total.m_dMsgsPerS / dViewers, "", std::nullopt});
    m_table.Add({strScenario, "MB/s per viewer", total.m_dMBps / dViewers, "MB/s", ratio});
    // With one viewer the total and the slowest equal the figure per viewer, so these rows would
    // repeat it.
    if (nViewers > 1) {
        m_table.Add({strScenario, "MB/s slowest viewer", dSlowest, "MB/s", std::nullopt});
        m_table.Add({strScenario, "msgs/s total", total.m_dMsgsPerS, "", std::nullopt});
        m_table.Add({strScenario, "MB/s total", total.m_dMBps, "MB/s", std::nullopt});
    }
    std::optional<double> costRatio;
    // The same restriction to one viewer as for the throughput, and a baseline without a cost
    // figure must not become a divisor.
    if (const auto forwarder = m_forwarder.find(nDataBytes);
        forwarder != m_forwarder.end() && nViewers == 1 && forwarder->second.m_dCpuPerGB > 0)
        costRatio = total.m_dCpuPerGB / forwarder->second.m_dCpuPerGB;
    m_table.Add({"cost", strScenario + ": CPU per GB delivered", total.m_dCpuPerGB, "s/GB", costRatio});
    // The high-water mark covers the relay's whole life, so logins and drain are in it as well as
    // the window.
    if (cpuEnd)
        m_table.Add({"cost", strScenario + ": peak memory", static_cast<double>(cpuEnd->m_nHwmBytes) / kMiB, "MiB",
                     std::nullopt});

    m_nIntegrityCompared += checks.m_nCompared;
    m_nIntegrityDecoded += checks.m_nDecoded;
    m_nIntegrityBad += checks.m_nBad;
    m_nIntegrityLost += checks.m_nLost;
    m_nIntegrityClosed += checks.m_nClosed;
    // Nobody is meant to stall in this scenario, so even one viewer cut off or one departure in
    // the log is worth a note.
    if (checks.m_nBad || checks.m_nLost || checks.m_nClosed || checks.m_bSendFailed || nDeparted)
        Problem(strScenario + ": " + std::to_string(checks.m_nBad) + " bad frames, " + std::to_string(checks.m_nLost) +
                " frames lost, " + std::to_string(checks.m_nClosed) + " viewers cut off, " + std::to_string(nDeparted) +
                " departures in the relay's log" + (checks.m_bSendFailed ? ", the server's sending failed" : ""));
}

void CLoadRun::RunFanOut()
{
    // All viewer counts of one size come before the next size.
    for (const size_t nSize : m_options.m_dataSizes) {
        for (const size_t nViewers : m_options.m_viewerCounts)
            MeasureFanOutCell(nViewers, nSize);
    }
}

// ---------------------------------------------------------------------------------------------
// Latency, alone and beside a fan-out; isolation from a viewer that stops reading.

std::optional<LoadedRun> CLoadRun::MeasureLoaded(size_t nViewers, bool bStallOne, double dSeconds, size_t nQueueLimit)
{
    // The common run behind latency and isolation. Zero viewers mean an idle relay; a positive
    // dSeconds sets a fixed window, while 0 runs until enough round trips are done or the time
    // limit is reached; nQueueLimit 0 leaves the relay's own limit in place.
    const std::string strWhat = nViewers == 0
                                    ? std::string("latency, idle relay")
                                    : "latency and throughput, " + SizeName(m_options.m_nLoadDataBytes) + " x" +
                                          std::to_string(nViewers) + (bStallOne ? ", one viewer stalled" : "");
    Say(strWhat);
    CRelayProcess relay;
    RelaySetup setup;
    if (nQueueLimit > 0)
        setup.m_nMaxQueueBytes = nQueueLimit;
    if (!StartRelay(relay, setup, strWhat))
        return std::nullopt;
    std::string strError;
    CFanOut fan;
    if (nViewers > 0 &&
        !fan.Setup(relay.Port(), relay.Password(), {nViewers, m_options.m_nLoadDataBytes, bStallOne}, strError)) {
        // Returning early is enough to clean up: the relay and the load are local objects.
        Problem(strWhat + ": " + strError);
        return std::nullopt;
    }
    CRoundTripProbe probe;
    if (!StartProbe(probe, relay, strWhat))
        return std::nullopt;
    if (nViewers > 0) {
        // The stall is triggered after the warm-up and right before the first snapshot, so the
        // queue of the stalled viewer builds up during the window. The call is made in both kinds
        // of run; the flag given to Setup is what tells them apart.
        fan.Start();
        std::this_thread::sleep_for(std::chrono::milliseconds(m_options.m_nWarmupMs));
        fan.StallNow();
    }
    // Taken without viewers too, because the window's length comes from the times in the
    // snapshots.
    const FanOutSnapshot first = fan.Snapshot();
    const auto cpuFirst = relay.Sample();
    probe.Start();
    uint64_t nMaxRss = 0;
    if (dSeconds > 0) {
        nMaxRss =
            WatchMemory(relay, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds)));
    } else {
        // Until enough round trips are done, sampling memory meanwhile.
        const double dLimit = m_options.m_bQuick ? kLoadedLimitSeconds / 3 : kLoadedLimitSeconds;
        // 15 s, or 5 s in a quick run.
        const auto limit =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dLimit));
        // Each pass lasts about one sampling step, so the loop ends shortly after the wanted count
        // and the number of round trips may exceed it.
        while (probe.Count() < m_options.m_nRoundTrips && Clock::now() < limit)
            nMaxRss = std::max(nMaxRss, WatchMemory(relay, std::chrono::milliseconds(kRssSampleMs)));
    }
    const FanOutSnapshot last = fan.Snapshot();
    const auto cpuLast = relay.Sample();
    probe.Stop();
    // Departures and memory are read while the viewers are still connected: afterwards the
    // generator's own disconnecting could show in the log, and the relay could have given up the
    // stalled viewer's queue.
    const size_t nDeparted = relay.CountLogLines("departed");
    const auto memory = relay.Sample();

    LoadedRun run;
    run.m_dSeconds = Seconds(last.m_at - first.m_at);
    // Stays 0 when the relay ran with its own limit.
    run.m_dQueueLimitMiB = static_cast<double>(nQueueLimit) / kMiB;
    if (memory) {
        run.m_dRssMiB = static_cast<double>(memory->m_nRssBytes) / kMiB;
        run.m_dHwmMiB = static_cast<double>(memory->m_nHwmBytes) / kMiB;
    }
    run.m_dMaxRssMiB = static_cast<double>(nMaxRss) / kMiB;
    uint64_t nReaderBytes = 0, nAllBytes = 0;
    // Remains -1 when there is no viewer besides the first.
    run.m_dSlowestReaderMBps = -1;
    for (size_t i = 0; i < nViewers; ++i) {
        // The bytes of viewer 0 count for the cost, since the relay spends CPU time on them, but
        // not for the readers' rates.
        const uint64_t nBytes = last.m_viewerBytes[i] - first.m_viewerBytes[i];
        nAllBytes += nBytes;
        if (i == 0)
            continue; // the viewer that may stall is not compared
        nReaderBytes += nBytes;
        const double dMBps = static_cast<double>(nBytes) / kMB / run.m_dSeconds;
        run.m_dSlowestReaderMBps = run.m_dSlowestReaderMBps < 0 ? dMBps : std::min(run.m_dSlowestReaderMBps, dMBps);
    }
    // The first viewer is left out in runs without a stall as well, so both kinds average the same
    // viewers: with 16 of them, the sum is divided by 15.
    if (nViewers > 1)
        run.m_dReaderMBps =
            static_cast<double>(nReaderBytes) / kMB / run.m_dSeconds / static_cast<double>(nViewers - 1);
    if (cpuFirst && cpuLast) {
        run.m_dCpuSeconds = cpuLast->m_dCpuSeconds - cpuFirst->m_dCpuSeconds;
        if (nAllBytes > 0)
            run.m_dCpuPerGB = run.m_dCpuSeconds / (static_cast<double>(nAllBytes) / kGB);
    }
    if (bStallOne) {
        // Frames sent since the start less those the stalled viewer received, times the frame
        // size: 5000 sent and 1000 received at 64 KiB each leave 250 MiB. The totals of the last
        // snapshot are used, not the window's differences.
        run.m_dBacklogMiB = static_cast<double>(last.m_nSentFrames - last.m_viewerFrames[0]) *
                            static_cast<double>(fan.FrameBytes()) / kMiB;
        // Only the stalled viewer can have been ended so far: the others keep up.
        run.m_bStalledStayed = nDeparted == 0;
        // Takes the larger of the kernel's high-water mark and the largest sample, and allows 64
        // MiB on top of the queue limit for all other memory of the relay.
        run.m_bUnderMemoryBound = std::max(run.m_dHwmMiB, run.m_dMaxRssMiB) < run.m_dQueueLimitMiB + 64;
    }
    PutRoundTrips(run, probe.Samples());
    if (probe.Bad() || probe.TimedOut())
        Problem(strWhat + ": " + ProbeProblems(probe));
    if (nViewers > 0) {
        // Stopping comes late on purpose: the departures, the memory and the round trips of the
        // run have been collected by now.
        fan.Stop(kDrainMs);
        const FanOutChecks checks = fan.Checks();
        m_nIntegrityCompared += checks.m_nCompared;
        m_nIntegrityDecoded += checks.m_nDecoded;
        m_nIntegrityBad += checks.m_nBad;
        m_nIntegrityLost += checks.m_nLost;
        // In a stalled run one closed viewer is tolerated, as the relay may end the one that does
        // not read.
        if (checks.m_nBad || checks.m_nLost || checks.m_bSendFailed || checks.m_nClosed > (bStallOne ? 1u : 0u))
            Problem(strWhat + ": " + std::to_string(checks.m_nBad) + " bad frames, " + std::to_string(checks.m_nLost) +
                    " frames lost, " + std::to_string(checks.m_nClosed) + " viewers cut off");
    }
    relay.Stop();
    return run;
}

void CLoadRun::AddLatencyRows(const std::string& strScenario, const LoadedRun& run)
{
    m_table.Add({strScenario, "round trips", static_cast<double>(run.m_nRoundTrips), "", std::nullopt});
    m_table.Add({strScenario, "RTT p50", run.m_dP50Us, "us", std::nullopt});
    m_table.Add({strScenario, "RTT p99", run.m_dP99Us, "us", std::nullopt});
    m_table.Add({strScenario, "RTT max", run.m_dMaxUs, "us", std::nullopt});
}

// Keeps both runs in members: JudgeTargets draws its verdicts from them, and RunTargets reuses the
// idle one.
void CLoadRun::RunLatency()
{
    // A window of 0 asks for a number of round trips instead of a fixed time, here and in the
    // loaded run.
    m_idle = MeasureLoaded(0, false, 0, 0);
    if (m_idle)
        AddLatencyRows("latency idle", *m_idle);
    m_loaded = MeasureLoaded(kLoadedViewers, false, 0, 0);
    if (m_loaded) {
        const std::string strScenario = "latency beside fanout " + SizeName(m_options.m_nLoadDataBytes) + " x16";
        AddLatencyRows(strScenario, *m_loaded);
        // The loaded run may hit its time limit first; its percentiles then rest on fewer samples,
        // which the note makes visible.
        if (m_loaded->m_nRoundTrips < m_options.m_nRoundTrips)
            Problem(strScenario + ": only " + std::to_string(m_loaded->m_nRoundTrips) +
                    " round trips within the time allowed");
    }
}

namespace {

// Two runs of the same kind, taken as one: rates and percentiles averaged, memory at its largest.
LoadedRun Combine(const LoadedRun& a, const LoadedRun& b)
{
    // Starts as a copy of the first run, so a field that is not set below, such as m_dCpuSeconds,
    // keeps that run's value.
    LoadedRun run = a;
    // An equal mean of two. It holds for the two rounds RunIsolation makes at most; folding in a
    // third this way would give the last round half of the weight.
    auto mean = [](double x, double y) { return (x + y) / 2; };
    run.m_dSeconds = a.m_dSeconds + b.m_dSeconds;
    run.m_dReaderMBps = mean(a.m_dReaderMBps, b.m_dReaderMBps);
    run.m_dSlowestReaderMBps = std::min(a.m_dSlowestReaderMBps, b.m_dSlowestReaderMBps);
    run.m_nRoundTrips = a.m_nRoundTrips + b.m_nRoundTrips;
    run.m_dP50Us = mean(a.m_dP50Us, b.m_dP50Us);
    run.m_dP99Us = mean(a.m_dP99Us, b.m_dP99Us);
    run.m_dMaxUs = std::max(a.m_dMaxUs, b.m_dMaxUs);
    run.m_dRssMiB = std::max(a.m_dRssMiB, b.m_dRssMiB);
    run.m_dMaxRssMiB = std::max(a.m_dMaxRssMiB, b.m_dMaxRssMiB);
    run.m_dHwmMiB = std::max(a.m_dHwmMiB, b.m_dHwmMiB);
    run.m_dBacklogMiB = std::max(a.m_dBacklogMiB, b.m_dBacklogMiB);
    run.m_dQueueLimitMiB = std::max(a.m_dQueueLimitMiB, b.m_dQueueLimitMiB);
    run.m_bStalledStayed = a.m_bStalledStayed && b.m_bStalledStayed;
    run.m_bUnderMemoryBound = a.m_bUnderMemoryBound && b.m_bUnderMemoryBound;
    run.m_dCpuPerGB = mean(a.m_dCpuPerGB, b.m_dCpuPerGB);
    return run;
}

} // namespace

// In each round a run with all viewers reading comes first, because its rate determines how large
// a queue the stalled run needs. A failed run ends the scenario without its result rows, though
// rounds completed before it stay in m_reading and m_stalled and can still be judged.
void CLoadRun::RunIsolation()
{
    // Both kinds of run get the same fixed window, so that they differ only in the stalled viewer;
    // they alternate (reading, stalled, reading, stalled) so that a disturbance of the machine
    // falls on both alike.
    const double dSeconds = 2.0 * m_options.m_nWindowMs / 1000.0;
    // A quick run does without the repetition.
    const int nRounds = m_options.m_bQuick ? 1 : 2;
    const std::string strScenario = "isolation " + SizeName(m_options.m_nLoadDataBytes) + " x16";
    for (int nRound = 0; nRound < nRounds; ++nRound) {
        const auto reading = MeasureLoaded(kLoadedViewers, false, dSeconds, 0);
        if (!reading)
            return;
        // The stalled viewer's queue grows at the rate the others are served. The relay's limit is
        // set so that it stays connected through the window with room to spare, within what the
        // machine's memory allows (the window is shortened when memory is short).
        double dStalledSeconds = dSeconds;
        // At least 1, since this becomes a divisor below. With 500 MB/s per reader and a window of
        // 4 s the queue grows to about 2e9 bytes.
        const double dBytesPerSecond = std::max(1.0, reading->m_dReaderMBps * kMB);
        const double dAvailable = static_cast<double>(AvailableMemoryBytes());
        // A third of the memory now available may go into the queue; when that amount is reported
        // as 0, 4 GiB are assumed.
        const double dCap = dAvailable > 0 ? dAvailable / 3 : 4.0 * 1024 * kMiB;
        // The factor 1.5 is the room to spare. With 500 MB/s and a cap of 1.5e9 bytes, the 4 s
        // shrink to 1.5e9 / 1.5 / 5e8 = 2 s; half a second is the least.
        if (dBytesPerSecond * dStalledSeconds * 1.5 > dCap)
            dStalledSeconds = std::max(0.5, dCap / 1.5 / dBytesPerSecond);
        // For 500 MB/s over 4 s this is 3e9 bytes and 64 MiB, about 2925 MiB, unless the cap is
        // lower. The floor of 256 MiB wins even over the cap.
        const size_t nQueueLimit = static_cast<size_t>(
            std::max(256 * kMiB, std::min(dCap, dBytesPerSecond * dStalledSeconds * 1.5 + 64 * kMiB)));
        const auto stalled = MeasureLoaded(kLoadedViewers, true, dStalledSeconds, nQueueLimit);
        if (!stalled)
            return;
        char text[160];
        std::snprintf(text, sizeof text,
                      "%s, round %d: %.0f MB/s per reader all reading, %.0f MB/s one stalled (%+.1f %%)",
                      strScenario.c_str(), nRound + 1, reading->m_dReaderMBps, stalled->m_dReaderMBps,
                      (stalled->m_dReaderMBps / reading->m_dReaderMBps - 1) * 100);
        m_table.AddNote(text);
        // Both members are updated together, after both runs of the round have succeeded, so they
        // cover the same rounds.
        m_reading = m_reading ? Combine(*m_reading, *reading) : *reading;
        m_stalled = m_stalled ? Combine(*m_stalled, *stalled) : *stalled;
    }
    // Both hold a value here: the loop runs at least once, and a failure within it has already
    // returned.
    const LoadedRun& a = *m_reading;
    const LoadedRun& b = *m_stalled;
    m_table.Add({strScenario, "MB/s per reader, all reading", a.m_dReaderMBps, "MB/s", std::nullopt});
    m_table.Add({strScenario, "MB/s per reader, one stalled", b.m_dReaderMBps, "MB/s", std::nullopt});
    m_table.Add({strScenario, "MB/s slowest reader, one stalled", b.m_dSlowestReaderMBps, "MB/s", std::nullopt});
    // Negative when the others got slower: 490 against 500 MB/s gives -2 %.
    m_table.Add({strScenario, "throughput change", (b.m_dReaderMBps / a.m_dReaderMBps - 1) * 100, "%", std::nullopt});
    m_table.Add({strScenario, "RTT p50, all reading", a.m_dP50Us, "us", std::nullopt});
    m_table.Add({strScenario, "RTT p50, one stalled", b.m_dP50Us, "us", std::nullopt});
    m_table.Add({strScenario, "RTT p99, all reading", a.m_dP99Us, "us", std::nullopt});
    m_table.Add({strScenario, "RTT p99, one stalled", b.m_dP99Us, "us", std::nullopt});
    m_table.Add({strScenario, "stalled windows together", b.m_dSeconds, "s", std::nullopt});
    m_table.Add({strScenario, "queue limit (--max-queue-bytes)", b.m_dQueueLimitMiB, "MiB", std::nullopt});
    m_table.Add({strScenario, "stalled viewer's backlog", b.m_dBacklogMiB, "MiB", std::nullopt});
    m_table.Add({strScenario, "stalled viewer still connected", b.m_bStalledStayed ? 1.0 : 0.0, "", std::nullopt});
    m_table.Add({strScenario, "relay RSS at window end, one stalled", b.m_dRssMiB, "MiB", std::nullopt});
    m_table.Add({strScenario, "relay peak memory, one stalled", b.m_dHwmMiB, "MiB", std::nullopt});
    m_table.Add({strScenario, "relay peak memory, all reading", a.m_dHwmMiB, "MiB", std::nullopt});
    m_table.Add({"cost", strScenario + ": CPU per GB delivered, all reading", a.m_dCpuPerGB, "s/GB", std::nullopt});
    m_table.Add({"cost", strScenario + ": CPU per GB delivered, one stalled", b.m_dCpuPerGB, "s/GB", std::nullopt});
    if (!b.m_bStalledStayed)
        Problem(strScenario + ": the relay ended the stalled viewer during the window");
}

// ---------------------------------------------------------------------------------------------
// Many sessions at once, each server with viewers of its own, beside the round-trip probe.

namespace {

// Shorter than the drain of the single-session runs, and used for the parallel forwarders too.
constexpr int kSessionDrainMs = 2000;
// A paced session is at its rate when its viewers got this share of what the server was asked to send.
constexpr double kAtRateShare = 0.97;
// Longest wait for idle peers to be admitted, per thousand.
constexpr int kIdleSetupMsPerThousand = 9000;
// ... and in all, whatever the count: a relay that takes longer is measured with those it let in.
constexpr int kIdleSetupLimitMs = 100000;
// The same ceiling for a quick run; the time derived from the number of peers applies when it is
// smaller.
constexpr int kIdleSetupLimitQuickMs = 20000;
// Idle peers wait for their admission while others are being admitted: the relay's deadline for a
// login is raised so that a slow admission shows as a slow setup, not as refusals.
constexpr int kIdleAdmissionTimeoutMs = 60000;
// Used here for the relay's listen backlog alone, which is set to twice this number.
constexpr size_t kIdleInFlight = 32; // idle peers connecting at once (CIdlePeers)
constexpr double kKB = 1e3;

// The label keeps the rows of several argument sets apart, as in "idle peers 1000 [defaults]".
std::string WithArgs(const std::string& strScenario, const RelayArgSet& args)
{
    return strScenario + " [" + args.m_strLabel + "]";
}

} // namespace

// Adds one run's checks to the totals over all scenarios that JudgeTargets prints as the integrity
// rows.
void CLoadRun::CountChecks(const FanOutChecks& checks)
{
    m_nIntegrityCompared += checks.m_nCompared;
    m_nIntegrityDecoded += checks.m_nDecoded;
    m_nIntegrityBad += checks.m_nBad;
    m_nIntegrityLost += checks.m_nLost;
    m_nIntegrityClosed += checks.m_nClosed;
}

// Runs many independent sessions on one relay and returns per-session extremes beside the totals.
// With bProbe false there are no round trips, so their count and times are 0 and the relay's CPU
// time is that of the sessions alone.
std::optional<SessionRun> CLoadRun::MeasureSessions(const SessionWorkload& workload, const RelayArgSet& args,
                                                    const std::string& strWhat, bool bProbe)
{
    Say(strWhat);
    CRelayProcess relay;
    RelaySetup setup;
    // One server and its viewers per session, with 8 places more that leave room for the probe:
    // 32x2 gives 32 * 3 + 8 = 104.
    setup.m_nMaxPeers = static_cast<int>(workload.m_nSessions * (workload.m_nViewers + 1) + 8);
    setup.m_extraArgs = args.m_args;
    setup.m_bPin = false; // a relay with threads of its own takes the CPUs it needs
    if (!StartRelay(relay, setup, strWhat))
        return std::nullopt;
    std::string strError;
    CRoundTripProbe probe;
    if (bProbe && !StartProbe(probe, relay, strWhat))
        return std::nullopt;
    CSessionLoad load;
    // The sessions log in after the probe and start sending only once all of the setup has
    // succeeded.
    if (!load.Setup(relay.Port(), relay.Password(), workload, strError)) {
        Problem(strWhat + ": " + strError);
        return std::nullopt;
    }
    load.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(m_options.m_nWarmupMs));
    const auto first = load.Snapshot();
    const auto cpuFirst = relay.Sample();
    // The generator's own CPU time is recorded to show how much of the machine it took beside the
    // relay.
    const auto ownFirst = ReadProcSample(::getpid());
    if (bProbe)
        probe.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(m_options.m_nWindowMs));
    probe.Stop();
    const auto last = load.Snapshot();
    const auto cpuLast = relay.Sample();
    const auto ownLast = ReadProcSample(::getpid());
    load.Stop(kSessionDrainMs);
    // The checks are read after the load has stopped, so frames that arrived during the drain are
    // included; the log is counted before the relay's own stop.
    const FanOutChecks checks = load.Checks();
    const size_t nDeparted = relay.CountLogLines("departed");
    relay.Stop();

    SessionRun run;
    // The first session's window stands for the whole run. front() needs at least one session,
    // which ParseWorkload ensures by refusing a count of 0.
    run.m_dSeconds = Seconds(last.front().m_at - first.front().m_at);
    // What the viewers of one session should receive together: 20 MB/s sent to 2 viewers makes 40
    // MB/s. It is 0 for a flat-out workload, and that is how later code tells the two apart.
    run.m_dAskedSessionMBps = workload.m_dServerBytesPerSecond * static_cast<double>(workload.m_nViewers) / kMB;
    run.m_dMinSessionMBps = -1;
    uint64_t nAllBytes = 0;
    for (size_t nSession = 0; nSession < first.size(); ++nSession) {
        uint64_t nBytes = 0;
        for (size_t i = 0; i < first[nSession].m_viewerBytes.size(); ++i)
            nBytes += last[nSession].m_viewerBytes[i] - first[nSession].m_viewerBytes[i];
        nAllBytes += nBytes;
        // Each session's window is its own snapshots' span.
        const double dMBps = static_cast<double>(nBytes) / kMB / Seconds(last[nSession].m_at - first[nSession].m_at);
        run.m_dMinSessionMBps = run.m_dMinSessionMBps < 0 ? dMBps : std::min(run.m_dMinSessionMBps, dMBps);
        run.m_dMaxSessionMBps = std::max(run.m_dMaxSessionMBps, dMBps);
        // With 40 MB/s asked, a session counts from 38.8 MB/s on. Flat-out runs have no rate to
        // reach and keep the count as it was.
        if (run.m_dAskedSessionMBps > 0 && dMBps >= kAtRateShare * run.m_dAskedSessionMBps)
            ++run.m_nSessionsAtRate;
    }
    run.m_dTotalMBps = static_cast<double>(nAllBytes) / kMB / run.m_dSeconds;
    // JudgeSessionTargets divides the total by this mean to get the number of sessions back, so it
    // has to remain the total over that number.
    run.m_dMeanSessionMBps = run.m_dTotalMBps / static_cast<double>(std::max<size_t>(1, first.size()));
    if (cpuFirst && cpuLast) {
        run.m_dCpuPercent = (cpuLast->m_dCpuSeconds - cpuFirst->m_dCpuSeconds) / run.m_dSeconds * 100;
        run.m_dRssMiB = static_cast<double>(cpuLast->m_nRssBytes) / kMiB;
        if (nAllBytes > 0)
            run.m_dCpuPerGB =
                (cpuLast->m_dCpuSeconds - cpuFirst->m_dCpuSeconds) / (static_cast<double>(nAllBytes) / kGB);
    }
    if (ownFirst && ownLast)
        run.m_dGeneratorCpuPercent = (ownLast->m_dCpuSeconds - ownFirst->m_dCpuSeconds) / run.m_dSeconds * 100;
    PutRoundTrips(run, probe.Samples());
    if (bProbe && (probe.Bad() || probe.TimedOut()))
        Problem(strWhat + ": " + ProbeProblems(probe));
    CountChecks(checks);
    // All viewers are expected to keep up here, so any cut-off or departure is noted; the figures
    // are returned nevertheless.
    if (checks.m_nBad || checks.m_nLost || checks.m_nClosed || checks.m_bSendFailed || nDeparted)
        Problem(strWhat + ": " + std::to_string(checks.m_nBad) + " bad frames, " + std::to_string(checks.m_nLost) +
                " frames lost, " + std::to_string(checks.m_nClosed) + " viewers cut off, " + std::to_string(nDeparted) +
                " departures in the relay's log" + (checks.m_bSendFailed ? ", a server's sending failed" : ""));
    return run;
}

void CLoadRun::AddSessionRows(const std::string& strScenario, const SessionRun& run)
{
    m_table.Add({strScenario, "MB/s total", run.m_dTotalMBps, "MB/s", std::nullopt});
    m_table.Add({strScenario, "MB/s per session, mean", run.m_dMeanSessionMBps, "MB/s", std::nullopt});
    m_table.Add({strScenario, "MB/s per session, slowest", run.m_dMinSessionMBps, "MB/s", std::nullopt});
    m_table.Add({strScenario, "MB/s per session, fastest", run.m_dMaxSessionMBps, "MB/s", std::nullopt});
    // Both rows compare with the rate asked, which a flat-out run does not have.
    if (run.m_dAskedSessionMBps > 0) {
        m_table.Add({strScenario, "MB/s per session, asked", run.m_dAskedSessionMBps, "MB/s", std::nullopt});
        m_table.Add({strScenario, "sessions at their rate (>= 97 %)", static_cast<double>(run.m_nSessionsAtRate), "",
                     std::nullopt});
    }
    m_table.Add({strScenario, "relay CPU, % of one core", run.m_dCpuPercent, "%", std::nullopt});
    m_table.Add({strScenario, "relay RSS", run.m_dRssMiB, "MiB", std::nullopt});
    m_table.Add({strScenario, "round trips", static_cast<double>(run.m_nRoundTrips), "", std::nullopt});
    m_table.Add({strScenario, "RTT p50", run.m_dP50Us, "us", std::nullopt});
    m_table.Add({strScenario, "RTT p99", run.m_dP99Us, "us", std::nullopt});
    m_table.Add({strScenario, "RTT max", run.m_dMaxUs, "us", std::nullopt});
}

void CLoadRun::RunSessions()
{
    for (const RelayArgSet& args : m_options.m_relayArgSets) {
        for (const SessionWorkload& workload : m_options.m_workloads) {
            const std::string strScenario = WithArgs("sessions " + workload.Name(), args);
            if (const auto run = MeasureSessions(workload, args, strScenario)) {
                AddSessionRows(strScenario, *run);
                // Label and workload name form the key. The same set or workload given twice adds
                // rows both times but leaves one entry, the later one, for the verdicts.
                m_sessionRuns[{args.m_strLabel, workload.Name()}] = *run;
            }
        }
    }
}

// Runs many socat streams side by side and sums them up as one figure to hold the relay's total
// against. A rate of 0 means flat out; a positive one paces every stream. One failed setup gives
// up the whole group, since a smaller group would not be the same yardstick.
std::optional<CLoadRun::Throughput> CLoadRun::MeasureParallelForwarders(size_t nForwarders, size_t nDataBytes,
                                                                        double dBytesPerSecond)
{
    char pace[64] = "";
    if (dBytesPerSecond > 0)
        std::snprintf(pace, sizeof pace, ", paced at %g MB/s", dBytesPerSecond / kMB);
    const std::string strWhat = "capacity anchor: " + std::to_string(nForwarders) + " x socat -b " +
                                std::to_string(kForwarderBufferBytes) + ", " + SizeName(nDataBytes) + " each" + pace;
    Say(strWhat);
    std::vector<std::unique_ptr<CForwarderBaseline>> forwarders;
    std::string strError;
    for (size_t i = 0; i < nForwarders; ++i) {
        auto pForwarder = std::make_unique<CForwarderBaseline>();
        if (!pForwarder->Setup(m_options.m_strSocat, kForwarderBufferBytes, nDataBytes, strError, false)) {
            Problem(strWhat + ": forwarder " + std::to_string(i) + ": " + strError);
            return std::nullopt;
        }
        pForwarder->SetPace(dBytesPerSecond);
        forwarders.push_back(std::move(pForwarder));
    }
    // Starts only after every stream has been set up, so that they all run during the same warm-up
    // and window.
    for (auto& pForwarder : forwarders)
        pForwarder->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(m_options.m_nWarmupMs));
    auto total = [&]() {
        // One time stamp, taken before the sweep, stands for all streams. Both sweeps go through
        // them in the same order, so each stream is read with about the same delay at either end
        // and the differences stay comparable.
        std::pair<ForwarderSnapshot, double> sum{{Clock::now(), 0, 0}, 0};
        for (auto& pForwarder : forwarders) {
            const ForwarderSnapshot snapshot = pForwarder->Snapshot();
            sum.first.m_nBytes += snapshot.m_nBytes;
            sum.first.m_nFrames += snapshot.m_nFrames;
            // A stream that cannot be sampled adds nothing to the CPU sum; unlike the single
            // forwarder's, this sum has no marker for a missing value.
            if (const auto cpu = pForwarder->Sample())
                sum.second += cpu->m_dCpuSeconds;
        }
        return sum;
    };
    const auto first = total();
    const auto ownFirst = ReadProcSample(::getpid());
    std::this_thread::sleep_for(std::chrono::milliseconds(m_options.m_nWindowMs));
    const auto last = total();
    const auto ownLast = ReadProcSample(::getpid());
    for (auto& pForwarder : forwarders)
        pForwarder->Stop(kSessionDrainMs);
    // Collected after all streams have stopped, so the counts include the drain.
    uint64_t nBad = 0, nLost = 0;
    bool bSendFailed = false;
    for (auto& pForwarder : forwarders) {
        nBad += pForwarder->Bad();
        nLost += pForwarder->Lost();
        bSendFailed = bSendFailed || pForwarder->SendFailed();
        m_nIntegrityCompared += pForwarder->Compared();
        m_nIntegrityDecoded += pForwarder->Decoded();
    }
    m_nIntegrityBad += nBad;
    if (nBad || nLost || bSendFailed)
        Problem(strWhat + ": " + std::to_string(nBad) + " bad frames, " + std::to_string(nLost) + " lost" +
                (bSendFailed ? ", sending failed" : ""));
    const double dSeconds = Seconds(last.first.m_at - first.first.m_at);
    Throughput result;
    result.m_dMBps = static_cast<double>(last.first.m_nBytes - first.first.m_nBytes) / kMB / dSeconds;
    result.m_dMsgsPerS = static_cast<double>(last.first.m_nFrames - first.first.m_nFrames) / dSeconds;
    // The CPU time of all socat processes together, so it can be far above 100: 32 streams that
    // each use half a core make 1600 %.
    result.m_dCpuPercent = (last.second - first.second) / dSeconds * 100;
    if (ownFirst && ownLast)
        result.m_dGeneratorCpuPercent = (ownLast->m_dCpuSeconds - ownFirst->m_dCpuSeconds) / dSeconds * 100;
    if (last.first.m_nBytes > first.first.m_nBytes)
        result.m_dCpuPerGB =
            (last.second - first.second) / (static_cast<double>(last.first.m_nBytes - first.first.m_nBytes) / kGB);
    return result;
}

// Measures the socat group, then the relay with each argument set, then the group again, and fills
// m_parallelForwarders and m_capacity. RunTargets calls it too when no capacity result is there
// yet.
void CLoadRun::MeasureCapacity()
{
    const SessionWorkload& shape = m_options.m_capacity;
    const std::string strShape = shape.Name();
    // Without --forwarders there is one stream per viewer: 32 for a 16x2 shape.
    m_nParallelForwarders = m_options.m_nForwarders ? m_options.m_nForwarders : shape.m_nSessions * shape.m_nViewers;
    const std::string strAnchor =
        "capacity anchor " + std::to_string(m_nParallelForwarders) + " x socat " + SizeName(shape.m_nDataBytes);
    // The forwarders need many CPUs at once, so other work on the machine moves their figure more
    // than the relay's: they are measured before and after the relay's runs, and the larger counts.
    auto measureAnchor = [&](const std::string& strWhen) {
        // A failed anchor leaves the other one in force; if both fail, the ratios to the
        // forwarders are left out.
        const auto anchor = MeasureParallelForwarders(m_nParallelForwarders, shape.m_nDataBytes);
        if (!anchor)
            return;
        m_table.Add({strAnchor, "MB/s total, " + strWhen, anchor->m_dMBps, "MB/s", std::nullopt});
        m_table.Add({strAnchor, "socat CPU, % of one core, all together, " + strWhen, anchor->m_dCpuPercent, "%",
                     std::nullopt});
        m_table.Add({"cost", strAnchor + ": CPU per GB, " + strWhen, anchor->m_dCpuPerGB, "s/GB", std::nullopt});
        // Keeps the whole result of the faster run, so the throughput and the CPU cost used later
        // come from the same measurement.
        if (!m_parallelForwarders || anchor->m_dMBps > m_parallelForwarders->m_dMBps)
            m_parallelForwarders = anchor;
    };
    measureAnchor("before the relay");
    // Held back until the second anchor is done, because the ratios in the rows need the larger of
    // the two.
    std::vector<std::pair<std::string, SessionRun>> runs;
    for (const RelayArgSet& args : m_options.m_relayArgSets) {
        const auto run = MeasureSessions(shape, args, WithArgs("capacity " + strShape, args));
        if (run)
            runs.emplace_back(args.m_strLabel, *run);
    }
    measureAnchor("after the relay");
    if (m_parallelForwarders)
        m_table.Add({strAnchor, "MB/s total, the larger", m_parallelForwarders->m_dMBps, "MB/s", std::nullopt});
    for (const auto& [strLabel, run] : runs) {
        const std::string strScenario = "capacity " + strShape + " [" + strLabel + "]";
        AddSessionRows(strScenario, run);
        if (m_parallelForwarders)
            m_table.Add({strScenario, "ratio to the parallel forwarders",
                         run.m_dTotalMBps / m_parallelForwarders->m_dMBps, "", std::nullopt});
        // Empty while the first set is handled, so that set gets no such row and the later ones
        // are compared with it.
        if (!m_capacity.empty())
            m_table.Add({strScenario, "ratio to [" + m_capacity.front().first + "]",
                         run.m_dTotalMBps / m_capacity.front().second.m_dTotalMBps, "", std::nullopt});
        m_capacity.emplace_back(strLabel, run);
    }
}

void CLoadRun::RunCapacity()
{
    MeasureCapacity();
    const SessionWorkload& shape = m_options.m_capacity;
    // Latency under load: the same shape paced at shares of what each argument set carried flat out.
    for (size_t nSet = 0; nSet < m_options.m_relayArgSets.size(); ++nSet) {
        const RelayArgSet& args = m_options.m_relayArgSets[nSet];
        // Found by label and not by position, since a set whose run failed has no entry and is
        // then skipped.
        const auto capacity = std::find_if(m_capacity.begin(), m_capacity.end(),
                                           [&](const auto& entry) { return entry.first == args.m_strLabel; });
        if (capacity == m_capacity.end() || capacity->second.m_dTotalMBps <= 0)
            continue;
        std::vector<std::pair<size_t, SessionRun>> points;
        for (const size_t nPercent : m_options.m_loadPercents) {
            SessionWorkload paced = shape;
            // The capacity counts delivered copies, so it is divided by sessions times viewers to
            // get what one server has to send: 50 % of 3200 MB/s at 16x2 is 1600 / 32 = 50 MB/s
            // per server.
            paced.m_dServerBytesPerSecond = static_cast<double>(nPercent) / 100 * capacity->second.m_dTotalMBps * kMB /
                                            static_cast<double>(shape.m_nSessions * shape.m_nViewers);
            // Named by its share, not its rate, so that runs and relays compare by name; the rate
            // asked is among its figures.
            const std::string strScenario =
                WithArgs("load " + std::to_string(nPercent) + " % of capacity, " + std::to_string(shape.m_nSessions) +
                             "x" + std::to_string(shape.m_nViewers) + " " + SizeName(shape.m_nDataBytes),
                         args);
            if (const auto run = MeasureSessions(paced, args, strScenario)) {
                AddSessionRows(strScenario, *run);
                points.emplace_back(nPercent, *run);
            }
        }
        // Stored even if some or all of its points failed; the plot then shows a line with fewer
        // points.
        m_loadLatency.emplace_back(args.m_strLabel, points);
    }
}

// Compares the relay before and after nPeers viewers have logged in, then times the probe's round
// trips while they hold their connections. The order matters: probe, first sample, idle peers,
// second sample, round trips. With 0 peers it delivers the reference run.
std::optional<IdlePeersRun> CLoadRun::MeasureIdlePeers(size_t nPeers, const RelayArgSet& args)
{
    const std::string strWhat = WithArgs("idle peers " + std::to_string(nPeers), args);
    Say(strWhat);
    CRelayProcess relay;
    RelaySetup setup;
    // Room for the probe's own connections beside the idle peers.
    setup.m_nMaxPeers = static_cast<int>(nPeers + 10);
    setup.m_nAcceptPauseMs = 0;
    // The kernel holds the connections in flight while the relay accepts them one at a time.
    setup.m_extraArgs = {"--admission-timeout-ms", std::to_string(kIdleAdmissionTimeoutMs), "--listen-backlog",
                         std::to_string(2 * kIdleInFlight)};
    // The arguments of the set follow those this measurement needs.
    setup.m_extraArgs.insert(setup.m_extraArgs.end(), args.m_args.begin(), args.m_args.end());
    setup.m_bPin = false;
    if (!StartRelay(relay, setup, strWhat))
        return std::nullopt;
    std::string strError;
    // The probe first: a server that logs in after the idle viewers would send each of them a new
    // server list, which is not what this measures.
    CRoundTripProbe probe;
    if (!StartProbe(probe, relay, strWhat))
        return std::nullopt;
    // Lets the probe's login settle, so that the first sample already contains it and the
    // difference is down to the idle peers.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto before = relay.Sample();
    CIdlePeers idle;
    const auto setupStart = Clock::now();
    // For 1000 peers 2000 + 9000 * 2 = 20000 ms. For 10000 it would be 101000, which the ceiling
    // cuts to 100000, or to 20000 in a quick run.
    const auto limit =
        std::chrono::milliseconds(std::min(m_options.m_bQuick ? kIdleSetupLimitQuickMs : kIdleSetupLimitMs,
                                           2000 + kIdleSetupMsPerThousand * static_cast<int>(nPeers / 1000 + 1)));
    if (nPeers > 0 && !idle.Connect(relay.Port(), relay.Password(), nPeers, limit, strError)) {
        Problem(strWhat + ": " + strError);
        // Running out of time with some peers admitted is still a measurement, of fewer peers. A
        // refusal, a closed connection or nobody admitted is not.
        if (!idle.TimedOut() || idle.Count() == 0)
            return std::nullopt;
    }
    // Peers still in flight when the setup time ran out were closed by the generator: their
    // departures are not the relay's doing.
    const size_t nDepartedInSetup = relay.CountLogLines("departed");
    IdlePeersRun run;
    run.m_nPeers = nPeers;
    run.m_nAdmitted = idle.Count();
    // Taken before the pause below, so it holds the admissions alone.
    run.m_dSetupSeconds = Seconds(Clock::now() - setupStart);
    // The relay's memory once the admissions are behind it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto after = relay.Sample();
    if (before && after) {
        run.m_dRssMiB = static_cast<double>(after->m_nRssBytes) / kMiB;
        if (run.m_nAdmitted > 0) {
            // Subtracted as floating point, because the resident memory can also shrink and an
            // unsigned difference would wrap around. Growth of 100 MB over 10000 admitted peers
            // gives 10 KB each.
            run.m_dBytesPerPeer = (static_cast<double>(after->m_nRssBytes) - static_cast<double>(before->m_nRssBytes)) /
                                  static_cast<double>(run.m_nAdmitted);
            // Includes the relay's work during the short pause after the admissions. For example 2
            // s of CPU time over 10000 peers are 200 us each.
            run.m_dCpuPerPeerUs =
                (after->m_dCpuSeconds - before->m_dCpuSeconds) * 1e6 / static_cast<double>(run.m_nAdmitted);
        }
    }
    // The round trips begin after the admissions are over, so they show the effect of connections
    // held, not of logins.
    probe.Start();
    const double dLimit = m_options.m_bQuick ? kLoadedLimitSeconds / 3 : kLoadedLimitSeconds;
    probe.WaitFor(m_options.m_nRoundTrips, std::chrono::milliseconds(static_cast<int>(dLimit * 1000)));
    probe.Stop();
    // Leaves departures after the setup, while the peers should just be holding their connections.
    const size_t nDeparted = relay.CountLogLines("departed") - nDepartedInSetup;
    // The lines are taken from the start of the log, so the number asked for covers the setup's
    // departures as well as up to three later ones.
    const std::string strDepartures = nDeparted ? relay.FirstLogLines("departed", nDepartedInSetup + 3) : std::string();
    // Closed after the departures have been counted; the other way round, the generator's own
    // closing could be taken for the relay's.
    idle.Close();
    relay.Stop();
    PutRoundTrips(run, probe.Samples());
    if (probe.Bad() || probe.TimedOut() || nDeparted)
        Problem(strWhat + ": " + ProbeProblems(probe) + ", " + std::to_string(nDeparted) +
                " departures in the relay's log" + (strDepartures.empty() ? "" : " (" + strDepartures + ")"));
    return run;
}

void CLoadRun::RunIdlePeers()
{
    // The largest count decides the descriptor limit once for all runs, before any relay is
    // started, because child processes inherit the limit.
    size_t nMost = 0;
    for (const size_t nPeers : m_options.m_idlePeerCounts)
        nMost = std::max(nMost, nPeers);
    // The generator holds one descriptor per idle peer, the relay one per peer and a few of its own.
    const uint64_t nLimit = RaiseDescriptorLimit(nMost + 1024);
    // Asks for 1024 to spare but goes on with 64: for 10000 peers it requests 11024 and is content
    // with 10064. Below that the whole scenario is skipped, the smaller counts included.
    if (nLimit < nMost + 64) {
        Problem("idle peers: the descriptor limit is " + std::to_string(nLimit) + ", too low for " +
                std::to_string(nMost) + " peers");
        return;
    }
    for (const RelayArgSet& args : m_options.m_relayArgSets) {
        std::vector<IdlePeersRun> runs;
        for (const size_t nPeers : m_options.m_idlePeerCounts) {
            const auto run = MeasureIdlePeers(nPeers, args);
            if (!run)
                continue;
            const std::string strScenario = WithArgs("idle peers " + std::to_string(nPeers), args);
            if (nPeers > 0) {
                m_table.Add(
                    {strScenario, "idle peers admitted", static_cast<double>(run->m_nAdmitted), "", std::nullopt});
                m_table.Add(
                    {strScenario, "relay memory per idle peer", run->m_dBytesPerPeer / kKB, "KB", std::nullopt});
                m_table.Add({strScenario, "relay CPU per admission", run->m_dCpuPerPeerUs, "us", std::nullopt});
                // If some peers are missing, the time says how long was allowed and not how long
                // all of them took, hence the other name.
                m_table.Add({strScenario,
                             run->m_nAdmitted == nPeers ? "time to admit them all" : "time allowed to admit them",
                             run->m_dSetupSeconds, "s", std::nullopt});
            }
            m_table.Add({strScenario, "relay RSS", run->m_dRssMiB, "MiB", std::nullopt});
            m_table.Add({strScenario, "round trips", static_cast<double>(run->m_nRoundTrips), "", std::nullopt});
            m_table.Add({strScenario, "RTT p50", run->m_dP50Us, "us", std::nullopt});
            m_table.Add({strScenario, "RTT p99", run->m_dP99Us, "us", std::nullopt});
            m_table.Add({strScenario, "RTT max", run->m_dMaxUs, "us", std::nullopt});
            // Needs the run without idle peers to be the first that succeeded: the order
            // 0,1000,10000 gives ratios, 1000,0 gives none. The row's own run is stored
            // afterwards, so it is not compared with itself.
            if (!runs.empty() && runs.front().m_nPeers == 0 && runs.front().m_dP50Us > 0)
                m_table.Add({strScenario, "RTT p50 ratio to no idle peers", run->m_dP50Us / runs.front().m_dP50Us, "",
                             std::nullopt});
            runs.push_back(*run);
        }
        // One entry per argument set, even when it has no runs; the plots and verdicts go through
        // these.
        m_idlePeers.emplace_back(args.m_strLabel, runs);
    }
}

// Draws each picture whose data is there and goes on after a failure, so one bad plot does not
// cost the others. It returns false if any failed, with all their reasons joined in strError.
bool CLoadRun::DrawSessionPlots(const PlotSetup& setup, std::string& strError) const
{
    bool bOk = true;
    std::string strFailures;
    // The drawing call is the argument, so it has already put its reason into strError when this
    // reads it.
    auto record = [&](bool bDrawn) {
        if (!bDrawn) {
            strFailures += (strFailures.empty() ? "" : "; ") + strError;
            bOk = false;
        }
    };
    if (!m_capacity.empty()) {
        std::vector<CapacityBar> bars;
        for (const auto& [strLabel, run] : m_capacity)
            bars.push_back({"relay " + strLabel, run.m_dTotalMBps});
        // An anchor of 0 is passed when no parallel forwarder run succeeded.
        record(DrawCapacityPlot(setup, m_options.m_capacity.Name(), bars,
                                m_parallelForwarders ? m_parallelForwarders->m_dMBps : 0, m_nParallelForwarders,
                                strError));
    }
    if (!m_loadLatency.empty()) {
        std::vector<LatencyLine> lines;
        for (const auto& [strLabel, points] : m_loadLatency) {
            LatencyLine line{strLabel, {}};
            for (const auto& [nPercent, run] : points)
                line.m_points.push_back({static_cast<double>(nPercent), run.m_dP50Us, run.m_dP99Us});
            lines.push_back(line);
        }
        const SessionWorkload& shape = m_options.m_capacity;
        record(DrawLoadLatencyPlot(setup,
                                   std::to_string(shape.m_nSessions) + "x" + std::to_string(shape.m_nViewers) + " " +
                                       SizeName(shape.m_nDataBytes),
                                   lines, strError));
    }
    if (!m_cpuLines.empty())
        record(DrawCpuPerGBPlot(setup,
                                std::to_string(m_options.m_capacity.m_nSessions) + "x" +
                                    std::to_string(m_options.m_capacity.m_nViewers) + " " +
                                    SizeName(m_options.m_capacity.m_nDataBytes),
                                m_cpuLines, strError));
    if (!m_idlePeers.empty()) {
        std::vector<LatencyLine> lines;
        for (const auto& [strLabel, runs] : m_idlePeers) {
            LatencyLine line{strLabel, {}};
            // Placed at the number admitted, not the number asked for, since that is what the
            // relay was holding.
            for (const IdlePeersRun& run : runs)
                line.m_points.push_back({static_cast<double>(run.m_nAdmitted), run.m_dP50Us, run.m_dP99Us});
            lines.push_back(line);
        }
        record(DrawIdlePeersPlot(setup, lines, strError));
    }
    // Replaces what the single calls left there; empty when nothing failed.
    strError = strFailures;
    return bOk;
}

// ---------------------------------------------------------------------------------------------

void CLoadRun::JudgeTargets()
{
    // Adds a verdict for each target whose measurements are there and leaves the others out, so a
    // target that is absent was not measured. The integrity rows at the end sum up all scenarios,
    // which is why this has to come last.
    char text[256];
    const size_t nMiB = 1024 * 1024;
    // Needs 1 MiB among the sizes, measured both through socat and through the relay with one
    // viewer. Testing with count first also keeps the lookups below from adding an empty cell to
    // m_fanout.
    if (const auto forwarder = m_forwarder.find(nMiB); forwarder != m_forwarder.end() && m_fanout.count({1, nMiB})) {
        const double dRatio = m_fanout[{1, nMiB}].m_dMBps / forwarder->second.m_dMBps;
        std::snprintf(text, sizeof text, "%.0f MB/s vs socat %.0f MB/s = %.2f x", m_fanout[{1, nMiB}].m_dMBps,
                      forwarder->second.m_dMBps, dRatio);
        m_table.AddTarget({"1 MiB fan-out to 1 viewer >= 0.9 x the byte forwarder", text, dRatio >= 0.9});
    }
    for (const size_t nSize : m_options.m_dataSizes) {
        if (!m_fanout.count({1, nSize}) || !m_fanout.count({16, nSize}))
            continue;
        // The cost is per GB delivered, so a relay that spends the same work on every copy would
        // show a ratio of 1. With 1.0 s/GB for one viewer and 0.5 for sixteen, the ratio is 0.50
        // and the target is met.
        const double dOne = m_fanout[{1, nSize}].m_dCpuPerGB;
        const double dSixteen = m_fanout[{16, nSize}].m_dCpuPerGB;
        std::snprintf(text, sizeof text, "%.3f s/GB with 16 vs %.3f s/GB with 1 = %.2f x", dSixteen, dOne,
                      dSixteen / dOne);
        m_table.AddTarget({"CPU per GB delivered with 16 viewers <= 0.6 x with 1 (" + SizeName(nSize) + ")", text,
                           dSixteen <= 0.6 * dOne});
    }
    if (m_reading && m_stalled) {
        // A fraction: 495 against 500 MB/s is a loss of 0.01. It is negative when the readers were
        // faster beside the stalled viewer, which also meets the target.
        const double dLoss = 1 - m_stalled->m_dReaderMBps / m_reading->m_dReaderMBps;
        std::snprintf(text, sizeof text, "%.0f MB/s per reader vs %.0f MB/s without the stall: %.1f %% off",
                      m_stalled->m_dReaderMBps, m_reading->m_dReaderMBps, dLoss * 100);
        m_table.AddTarget({"a stalled viewer takes <= 2 % off the others' throughput", text, dLoss <= 0.02});
        // Matches how MeasureLoaded judged the bound in each run; after two rounds the verdict
        // holds only if both kept it, while the text shows the largest values.
        const double dPeak = std::max(m_stalled->m_dHwmMiB, m_stalled->m_dMaxRssMiB);
        std::snprintf(text, sizeof text, "peak %.0f MiB vs limit %.0f MiB + 64 MiB (largest of the rounds)%s", dPeak,
                      m_stalled->m_dQueueLimitMiB, m_stalled->m_bStalledStayed ? "" : "; the stalled viewer was ended");
        m_table.AddTarget(
            {"relay memory with a stalled viewer < queue limit + 64 MiB", text, m_stalled->m_bUnderMemoryBound});
    }
    // Set by RunLatency alone. An idle run that RunTargets makes for itself stays local there and
    // is not judged here.
    if (m_idle) {
        std::snprintf(text, sizeof text, "p99 %.0f us over %zu round trips", m_idle->m_dP99Us, m_idle->m_nRoundTrips);
        m_table.AddTarget({"idle round trip p99 < 200 us", text, m_idle->m_dP99Us < 200});
    }
    if (m_loaded) {
        std::snprintf(text, sizeof text, "p99 %.0f us over %zu round trips", m_loaded->m_dP99Us,
                      m_loaded->m_nRoundTrips);
        m_table.AddTarget({"round trip beside a flat-out 16-viewer " + SizeName(m_options.m_nLoadDataBytes) +
                               " fan-out on another server: p99 < 2 ms",
                           text, m_loaded->m_dP99Us < 2000});
    }
    JudgeSessionTargets();
    m_table.Add(
        {"integrity", "frames compared byte for byte", static_cast<double>(m_nIntegrityCompared), "", std::nullopt});
    m_table.Add(
        {"integrity", "frames decoded and checked", static_cast<double>(m_nIntegrityDecoded), "", std::nullopt});
    m_table.Add({"integrity", "frames that differed", static_cast<double>(m_nIntegrityBad), "", std::nullopt});
    m_table.Add({"integrity", "frames lost", static_cast<double>(m_nIntegrityLost), "", std::nullopt});
    m_table.Add({"integrity", "reading viewers cut off", static_cast<double>(m_nIntegrityClosed), "", std::nullopt});
}

// The verdicts on capacity, paced sessions and idle peers, in that order, again only for what has
// been measured.
void CLoadRun::JudgeSessionTargets()
{
    char text[320];
    // Capacity: each argument set against the first, and against the parallel forwarders.
    for (size_t i = 0; i < m_capacity.size(); ++i) {
        const auto& [strLabel, run] = m_capacity[i];
        if (m_parallelForwarders) {
            const double dRatio = run.m_dTotalMBps / m_parallelForwarders->m_dMBps;
            std::snprintf(
                text, sizeof text, "%.0f MB/s vs %zu x socat %.0f MB/s = %.2f x (relay CPU %.0f %% of one core)",
                run.m_dTotalMBps, m_nParallelForwarders, m_parallelForwarders->m_dMBps, dRatio, run.m_dCpuPercent);
            m_table.AddTarget(
                {"capacity " + m_options.m_capacity.Name() + " [" + strLabel + "] >= 0.8 x the parallel forwarders",
                 text, dRatio >= 0.8});
        }
        // The relay's own choice of threads against the first set measured (for example one thread).
        if (i > 0 && strLabel == "defaults") {
            // Reached when the relay's defaults were measured after some other set, for example
            // after "--io-threads 1"; the first set is the one to beat by a factor of 3.
            const double dRatio = run.m_dTotalMBps / m_capacity.front().second.m_dTotalMBps;
            std::snprintf(text, sizeof text, "%.0f MB/s vs %.0f MB/s = %.2f x", run.m_dTotalMBps,
                          m_capacity.front().second.m_dTotalMBps, dRatio);
            m_table.AddTarget(
                {"capacity [" + strLabel + "] >= 3 x [" + m_capacity.front().first + "]", text, dRatio >= 3});
        }
    }
    // Paced sessions: every session at its rate, and the probe's p99 under 1 ms beside them.
    for (const auto& [key, run] : m_sessionRuns) {
        if (run.m_dAskedSessionMBps <= 0)
            continue;
        // The run does not store its number of sessions, so it is recovered from total and mean:
        // 1280 / 40 gives 32. The lower bound on the divisor keeps a run that delivered nothing
        // from dividing by zero, and then the number is 0.
        const size_t nSessions =
            static_cast<size_t>(std::lround(run.m_dTotalMBps / std::max(1e-9, run.m_dMeanSessionMBps)));
        std::snprintf(text, sizeof text,
                      "%zu of %zu sessions at their rate (slowest %.1f of %.1f MB/s), probe p99 %.0f us",
                      run.m_nSessionsAtRate, nSessions, run.m_dMinSessionMBps, run.m_dAskedSessionMBps, run.m_dP99Us);
        // Met only if both halves hold: all sessions at their rate and the probe's p99 below 1000
        // us.
        m_table.AddTarget(
            {"sessions " + key.second + " [" + key.first + "]: every session at its rate, probe p99 < 1 ms", text,
             run.m_nSessionsAtRate == nSessions && run.m_dP99Us < 1000});
    }
    // Idle peers: memory per peer, and the round trip against the one with none.
    for (const auto& [strLabel, runs] : m_idlePeers) {
        // Searched for in the whole list, so the run without peers may stand anywhere in it.
        const auto none =
            std::find_if(runs.begin(), runs.end(), [](const IdlePeersRun& run) { return run.m_nPeers == 0; });
        for (const IdlePeersRun& run : runs) {
            if (run.m_nPeers == 0)
                continue;
            // The temporary string behind c_str() lives until the end of the whole statement, long
            // enough for snprintf to copy it.
            std::snprintf(text, sizeof text, "%.1f KB per peer%s", run.m_dBytesPerPeer / 1e3,
                          run.m_nAdmitted == run.m_nPeers
                              ? ""
                              : (" (only " + std::to_string(run.m_nAdmitted) + " admitted in time)").c_str());
            // 16 KB in decimal, per admitted peer. A shortfall of admissions is mentioned in the
            // text but does not change this verdict.
            m_table.AddTarget({"relay memory per idle logged-in peer (" + std::to_string(run.m_nPeers) + ", [" +
                                   strLabel + "]) <= 16 KB",
                               text, run.m_dBytesPerPeer <= 16e3});
            // Without a reference run there is nothing to compare with, and no target is added.
            if (none != runs.end() && none->m_dP99Us > 0) {
                const double dP50 = run.m_dP50Us / none->m_dP50Us;
                const double dP99 = run.m_dP99Us / none->m_dP99Us;
                std::snprintf(text, sizeof text,
                              "p50 %.0f us (%.2f x), p99 %.0f us (%.2f x) vs none: p50 %.0f us, p99 %.0f us%s",
                              run.m_dP50Us, dP50, run.m_dP99Us, dP99, none->m_dP50Us, none->m_dP99Us,
                              run.m_nAdmitted == run.m_nPeers
                                  ? ""
                                  : ("; with only " + std::to_string(run.m_nAdmitted) + " admitted in time").c_str());
                // Here a shortfall does fail the target: round trips beside fewer peers do not
                // prove the figure named in it.
                m_table.AddTarget({"round trip with " + std::to_string(run.m_nPeers) + " idle peers [" + strLabel +
                                       "] within 1.2 x none",
                                   text, dP50 <= 1.2 && dP99 <= 1.2 && run.m_nAdmitted == run.m_nPeers});
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The admin endpoint and reloads beside a session: the round trips of one pair while clients ask
// for /status without pause, and while SIGHUPs come in quick succession with a deny list of the
// size a feed gives to read again each time. Both run on the relay's event loop.

namespace {

// The scenario names in RunAdmin spell out these three values, so they have to be changed
// together.
constexpr size_t kAdminDenyListBytes = 15 * 1024 * 1024;
constexpr size_t kStatusClients = 8;
constexpr int kReloadIntervalMs = 20;

} // namespace

// Measures one pair's round trips while the chosen load works on the same relay. nDone receives
// how many requests or signals fell into the window; it is left untouched when the measurement
// fails, so the caller sets it first.
std::optional<LoadedRun> CLoadRun::MeasureBesideAdmin(AdminLoad load, const std::string& strWhat, size_t& nDone)
{
    Say(strWhat);
    // mkdtemp replaces the X characters in place, so the string names the real folder afterwards.
    std::string strDir = (std::filesystem::temp_directory_path() / "vexa-load-admin-XXXXXX").string();
    if (!::mkdtemp(strDir.data())) {
        Problem(strWhat + ": mkdtemp failed");
        return std::nullopt;
    }
    // Removes the folder on every way out. Being declared before the relay and the clients, it is
    // destroyed after them, so the socket and the deny list stay for as long as those exist. The
    // error code keeps the removal from throwing in a destructor.
    struct RemoveDir {
        std::string m_strDir;
        ~RemoveDir()
        {
            std::error_code error;
            std::filesystem::remove_all(m_strDir, error);
        }
    } removeDir{strDir};
    const std::string strDeny = strDir + "/deny";
    const std::string strSocket = strDir + "/admin.sock";
    // The list has to be complete before the relay starts with its path.
    if (!WriteLargeDenyList(strDeny, kAdminDenyListBytes)) {
        Problem(strWhat + ": cannot write " + strDeny);
        return std::nullopt;
    }
    CRelayProcess relay;
    RelaySetup setup;
    setup.m_extraArgs = {"--admin-listen", "unix:" + strSocket, "--deny", strDeny};
    if (!StartRelay(relay, setup, strWhat))
        return std::nullopt;
    CRoundTripProbe probe;
    if (!StartProbe(probe, relay, strWhat))
        return std::nullopt;
    // Both stay null for AdminLoad::None, which gives the undisturbed reference with the same deny
    // list.
    std::unique_ptr<CStatusFlood> pFlood;
    std::unique_ptr<CReloadStorm> pStorm;
    if (load == AdminLoad::StatusFlood)
        pFlood = std::make_unique<CStatusFlood>(strSocket, "/status", kStatusClients);
    if (load == AdminLoad::ReloadStorm)
        pStorm = std::make_unique<CReloadStorm>(relay.Pid(), kReloadIntervalMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(m_options.m_nWarmupMs));
    // The clients have been busy since before the warm-up; what they did until now is subtracted
    // below.
    const size_t nDoneBefore = pFlood ? pFlood->Answered() : pStorm ? pStorm->Sent() : 0;
    const Clock::time_point start = Clock::now();
    probe.Start();
    // Ends early when the round trips are done, otherwise after the window.
    probe.WaitFor(m_options.m_nRoundTrips, std::chrono::milliseconds(m_options.m_nWindowMs));
    probe.Stop();
    LoadedRun run;
    // The real duration, since the wait may end early; RunAdmin divides nDone by it.
    run.m_dSeconds = Seconds(Clock::now() - start);
    nDone = (pFlood ? pFlood->Answered() : pStorm ? pStorm->Sent() : 0) - nDoneBefore;
    if (pFlood)
        pFlood->Stop();
    if (pStorm)
        pStorm->Stop();
    // Asked before relay.Stop(), after which a relay that ended by itself could not be told from
    // one that was stopped.
    if (!relay.IsRunning())
        Problem(strWhat + ": the relay ended");
    relay.Stop();
    PutRoundTrips(run, probe.Samples());
    if (probe.Bad() || probe.TimedOut())
        Problem(strWhat + ": " + ProbeProblems(probe));
    return run;
}

// Goes through three phases, the first without load as the reference. Each has its own relay, so a
// failed phase does not keep the next from running.
void CLoadRun::RunAdmin()
{
    struct Phase {
        AdminLoad load;
        const char* pszScenario;
        const char* pszDone; // what nDone counts, per second
    };
    const Phase phases[] = {
        {AdminLoad::None, "beside admin: idle, 15 MiB deny list", nullptr},
        {AdminLoad::StatusFlood, "beside admin: /status flood x8", "/status answered per s"},
        {AdminLoad::ReloadStorm, "beside admin: SIGHUP every 20 ms, 15 MiB deny list", "SIGHUPs sent per s"},
    };
    for (const Phase& phase : phases) {
        size_t nDone = 0;
        const auto run = MeasureBesideAdmin(phase.load, phase.pszScenario, nDone);
        if (!run)
            continue;
        AddLatencyRows(phase.pszScenario, *run);
        // The reference phase has nothing to count and carries a null name for it.
        if (phase.pszDone)
            m_table.Add(
                {phase.pszScenario, phase.pszDone, static_cast<double>(nDone) / run->m_dSeconds, "", std::nullopt});
    }
}

// ---------------------------------------------------------------------------------------------
// The forwarding targets: every figure of the relay beside socat's of the same round, measured
// the same way (the same frames, senders and receivers, CPU time of the forwarding process only).
// socat's figures that need many CPUs at once are taken before and after the relay's, and the
// better one counts, as for the capacity anchor.

namespace {

constexpr double kEchoLimitSeconds = 15;

std::string RoundTripScenario(const std::string& strTarget)
{
    return "targets: " + strTarget;
}

} // namespace

// Records one socat measurement and keeps the faster one in best. The CPU cost later taken from
// best belongs to that same run, even if the other one was cheaper.
void CLoadRun::AddAnchorRows(const std::string& strScenario, const std::string& strWhen, const Throughput& anchor,
                             std::optional<Throughput>& best)
{
    m_table.Add({strScenario, "MB/s total, " + strWhen, anchor.m_dMBps, "MB/s", std::nullopt});
    m_table.Add({strScenario, "socat CPU per GB, " + strWhen, anchor.m_dCpuPerGB, "s/GB", std::nullopt});
    m_table.Add(
        {strScenario, "generator CPU, % of one core, " + strWhen, anchor.m_dGeneratorCpuPercent, "%", std::nullopt});
    if (!best || anchor.m_dMBps > best->m_dMBps)
        best = anchor;
}

// The counterpart of the idle relay's round trips: the same number of them through one socat to a
// peer that sends them back. Its time limit equals that of the probe's runs.
std::optional<CLoadRun::EchoRun> CLoadRun::MeasureSocatEcho(size_t nRoundTrips)
{
    const std::string strWhat = "targets: idle round trips through socat to an echo peer";
    Say(strWhat);
    CSocatEchoPath path;
    std::string strError;
    if (!path.Setup(m_options.m_strSocat, kForwarderBufferBytes, m_options.m_bPin, strError)) {
        Problem(strWhat + ": " + strError);
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto cpuFirst = path.Sample();
    path.Start();
    const double dLimit = m_options.m_bQuick ? kEchoLimitSeconds / 3 : kEchoLimitSeconds;
    path.WaitFor(nRoundTrips, std::chrono::milliseconds(static_cast<int>(dLimit * 1000)));
    path.Stop();
    const auto cpuLast = path.Sample();
    EchoRun run;
    PutRoundTrips(run, path.Samples());
    // For example 0.4 s of socat's CPU time over 10000 round trips are 40 us each. Without round
    // trips the figure is left as it was.
    if (cpuFirst && cpuLast && run.m_nRoundTrips > 0)
        run.m_dCpuPerRoundTripUs =
            (cpuLast->m_dCpuSeconds - cpuFirst->m_dCpuSeconds) * 1e6 / static_cast<double>(run.m_nRoundTrips);
    if (path.Bad() || path.TimedOut())
        Problem(strWhat + ": " + std::to_string(path.Bad()) + " bad frames, " + std::to_string(path.TimedOut()) +
                " answers not back within 2 s");
    return run;
}

void CLoadRun::AddAgainstSocat(SocatComparison row)
{
    // The same figures as rows too, so that rounds and relays compare with their spreads.
    const std::string strScenario = RoundTripScenario(row.m_strTarget);
    m_table.Add({strScenario, "relay", row.m_dRelay, row.m_strUnit, std::nullopt});
    if (row.m_dSocat)
        m_table.Add({strScenario, "socat", *row.m_dSocat, row.m_strUnit, std::nullopt});
    if (const auto ratio = row.Ratio())
        m_table.Add({strScenario, "ratio", *ratio, "", std::nullopt});
    // Handed over last, because the move may leave the row empty and the lines above still read
    // it.
    m_table.AddAgainstSocat(std::move(row));
}

// Holds the relay against socat in the same round. Results the other scenarios left in m_capacity,
// m_fanout and m_idle are reused and measured here only if absent. The comparison rows are
// collected and added at the end, in the order in which they were made.
void CLoadRun::RunTargets()
{
    // Only the first argument set is compared, whatever number of sets was given.
    const RelayArgSet& args = m_options.m_relayArgSets.front();
    const std::string strArgs = args.m_strLabel == "defaults" ? std::string() : " [" + args.m_strLabel + "]";
    char text[96];
    std::vector<SocatComparison> rows;

    // 1:1 sessions flat out, against as many socat streams (each its own sender and receiver).
    const SessionWorkload& one = m_options.m_oneToOne;
    // A socat stream serves one receiver, so it takes one per viewer to carry the same traffic.
    const size_t nOneStreams = one.m_nSessions * one.m_nViewers;
    const std::string strOneAnchor =
        "targets anchor " + std::to_string(nOneStreams) + " x socat " + SizeName(one.m_nDataBytes);
    std::optional<Throughput> oneAnchor;
    if (const auto before = MeasureParallelForwarders(nOneStreams, one.m_nDataBytes))
        AddAnchorRows(strOneAnchor, "before the relay", *before, oneAnchor);
    // Without the probe, because socat's streams carry no round trips either and its cost would
    // count against the relay.
    const auto oneRun = MeasureSessions(one, args, "targets " + one.Name() + strArgs, false);
    if (const auto after = MeasureParallelForwarders(nOneStreams, one.m_nDataBytes))
        AddAnchorRows(strOneAnchor, "after the relay", *after, oneAnchor);
    if (oneRun) {
        m_table.Add(
            {"targets " + one.Name() + strArgs, "relay CPU, % of one core", oneRun->m_dCpuPercent, "%", std::nullopt});
        m_table.Add({"targets " + one.Name() + strArgs, "generator CPU, % of one core", oneRun->m_dGeneratorCpuPercent,
                     "%", std::nullopt});
        std::snprintf(text, sizeof text, "%zu streams", nOneStreams);
        const std::string strTarget = std::to_string(one.m_nSessions) + "x" + std::to_string(one.m_nViewers) + " " +
                                      SizeName(one.m_nDataBytes) + " flat out";
        // When both anchors failed, the row has no socat figure and so nothing to form a ratio
        // from.
        rows.push_back({strTarget + ": throughput",
                        "MB/s",
                        oneRun->m_dTotalMBps,
                        oneAnchor ? std::optional<double>(oneAnchor->m_dMBps) : std::nullopt,
                        text,
                        {BoundKind::RatioAtLeast, 0.9},
                        {}});
        rows.push_back({strTarget + ": CPU per GB",
                        "s/GB",
                        oneRun->m_dCpuPerGB,
                        oneAnchor ? std::optional<double>(oneAnchor->m_dCpuPerGB) : std::nullopt,
                        text,
                        {BoundKind::RatioAtMost, 1.2},
                        {}});
    }

    // Fan-out flat out, against one socat stream per viewer: the capacity scenario, and its loads.
    if (m_capacity.empty())
        MeasureCapacity();
    // Not found when the capacity run of the first set failed; the rows and the load curve that
    // rest on it are then left out.
    const auto capacity = std::find_if(m_capacity.begin(), m_capacity.end(),
                                       [&](const auto& entry) { return entry.first == args.m_strLabel; });
    const SessionWorkload& shape = m_options.m_capacity;
    const std::string strShape =
        std::to_string(shape.m_nSessions) + "x" + std::to_string(shape.m_nViewers) + " " + SizeName(shape.m_nDataBytes);
    std::snprintf(text, sizeof text, "%zu streams", m_nParallelForwarders);
    // Copied, because the buffer may be overwritten while the label is used for several rows.
    const std::string strStreams = text;
    if (capacity != m_capacity.end())
        rows.push_back({strShape + " flat out: throughput",
                        "MB/s",
                        capacity->second.m_dTotalMBps,
                        m_parallelForwarders ? std::optional<double>(m_parallelForwarders->m_dMBps) : std::nullopt,
                        strStreams,
                        {BoundKind::RatioAtLeast, 0.9},
                        {}});

    // Paced sessions: CPU per GB against socat's flat out, measured without the probe, whose round
    // trips are a cost of their own (below) that socat's streams do not carry; then the same with
    // the probe beside them for its p99.
    const SessionWorkload& paced = m_options.m_paced;
    const std::string strPaced = "targets " + paced.Name() + strArgs;
    const std::string strPacedTarget = std::to_string(paced.m_nSessions) + "x" + std::to_string(paced.m_nViewers) +
                                       " " + SizeName(paced.m_nDataBytes) + " paced";
    // Falling short of the rate is noted but does not drop the row: its cost then belongs to a
    // smaller load than the name says.
    auto checkRate = [&](const SessionRun& run, const std::string& strWhat) {
        if (run.m_nSessionsAtRate < paced.m_nSessions)
            Problem(strWhat + ": only " + std::to_string(run.m_nSessionsAtRate) + " of " +
                    std::to_string(paced.m_nSessions) + " sessions at their rate");
    };
    if (const auto run = MeasureSessions(paced, args, strPaced + ", without the probe", false)) {
        m_table.Add({strPaced + ", without the probe", "MB/s total", run->m_dTotalMBps, "MB/s", std::nullopt});
        m_table.Add(
            {strPaced + ", without the probe", "relay CPU, % of one core", run->m_dCpuPercent, "%", std::nullopt});
        checkRate(*run, strPaced + ", without the probe");
        // Set against the flat-out streams of the capacity shape, not against a paced socat; the
        // label says so. A factor of 2 is allowed for that.
        rows.push_back({strPacedTarget + ": CPU per GB",
                        "s/GB",
                        run->m_dCpuPerGB,
                        m_parallelForwarders ? std::optional<double>(m_parallelForwarders->m_dCpuPerGB) : std::nullopt,
                        strStreams + " flat out",
                        {BoundKind::RatioAtMost, 2},
                        {}});
    }
    // For the record: socat's own CPU per GB when its streams are paced alike, one per viewer (a
    // paced stream pays a wake-up per frame that a flat-out one shares among many).
    const size_t nPacedStreams = paced.m_nSessions * paced.m_nViewers;
    if (const auto socat =
            MeasureParallelForwarders(nPacedStreams, paced.m_nDataBytes, paced.m_dServerBytesPerSecond)) {
        const std::string strAnchor = "targets anchor " + std::to_string(nPacedStreams) + " x socat " +
                                      SizeName(paced.m_nDataBytes) + " paced alike";
        m_table.Add({strAnchor, "MB/s total", socat->m_dMBps, "MB/s", std::nullopt});
        m_table.Add({strAnchor, "socat CPU per GB", socat->m_dCpuPerGB, "s/GB", std::nullopt});
    }
    // A second run of the same workload, this time with the probe. Its CPU cost includes the round
    // trips, so it goes into the table but not into the comparison.
    if (const auto run = MeasureSessions(paced, args, strPaced)) {
        AddSessionRows(strPaced, *run);
        m_table.Add(
            {strPaced, "relay CPU per GB, the probe's round trips included", run->m_dCpuPerGB, "s/GB", std::nullopt});
        checkRate(*run, strPaced);
        // Judged by its own value, below 1000 us; no socat figure is put beside it.
        rows.push_back({strPacedTarget + ": probe RTT p99",
                        "us",
                        run->m_dP99Us,
                        std::nullopt,
                        "",
                        {BoundKind::ValueBelow, 1000},
                        {}});
    }

    // One viewer of large frames, against one socat stream (pinned alike, as the fan-out is).
    const size_t nLarge = m_options.m_nLargeDataBytes;
    const std::string strLargeAnchor = "targets anchor socat " + SizeName(nLarge);
    // The fan-out scenario of the same round may have measured the relay already.
    const bool bLargeHere = !m_fanout.count({1, nLarge});
    std::optional<Throughput> largeAnchor;
    // Called "first" and "second" when the relay's figure comes from the fan-out scenario, as
    // there is then no relay run between the two.
    if (const auto before = MeasureForwarder(kForwarderBufferBytes, nLarge))
        AddAnchorRows(strLargeAnchor, bLargeHere ? "before the relay" : "first", *before, largeAnchor);
    if (bLargeHere)
        MeasureFanOutCell(1, nLarge);
    if (const auto after = MeasureForwarder(kForwarderBufferBytes, nLarge))
        AddAnchorRows(strLargeAnchor, bLargeHere ? "after the relay" : "second", *after, largeAnchor);
    // Looked up again, since the cell may have been added just now or its measurement may have
    // failed.
    if (const auto large = m_fanout.find({1, nLarge}); large != m_fanout.end()) {
        const std::string strTarget = "1 viewer " + SizeName(nLarge);
        rows.push_back({strTarget + ": throughput",
                        "MB/s",
                        large->second.m_dMBps,
                        largeAnchor ? std::optional<double>(largeAnchor->m_dMBps) : std::nullopt,
                        "1 stream",
                        {BoundKind::RatioAtLeast, 0.9},
                        {}});
        rows.push_back({strTarget + ": CPU per GB",
                        "s/GB",
                        large->second.m_dCpuPerGB,
                        largeAnchor ? std::optional<double>(largeAnchor->m_dCpuPerGB) : std::nullopt,
                        "1 stream",
                        {BoundKind::RatioAtMost, 1.5},
                        {}});
    }

    // Idle round trips: the probe through the relay, then as many through socat to an echo peer.
    std::optional<LoadedRun> idle = m_idle;
    if (!idle) {
        // Kept in the local copy and not in m_idle, so the verdict on the latency scenario is not
        // drawn from it.
        idle = MeasureLoaded(0, false, 0, 0);
        if (idle)
            AddLatencyRows("targets latency idle", *idle);
    }
    if (idle && idle->m_nRoundTrips > 0) {
        // Asks socat for as many round trips as the probe completed, so the percentiles rest on
        // similar numbers of samples.
        const auto echo = MeasureSocatEcho(idle->m_nRoundTrips);
        if (echo) {
            const std::string strEcho = "targets socat echo path";
            m_table.Add({strEcho, "round trips", static_cast<double>(echo->m_nRoundTrips), "", std::nullopt});
            m_table.Add({strEcho, "RTT p50", echo->m_dP50Us, "us", std::nullopt});
            m_table.Add({strEcho, "RTT p99", echo->m_dP99Us, "us", std::nullopt});
            m_table.Add({strEcho, "RTT max", echo->m_dMaxUs, "us", std::nullopt});
        }
        rows.push_back({"idle round trip: p50",
                        "us",
                        idle->m_dP50Us,
                        echo ? std::optional<double>(echo->m_dP50Us) : std::nullopt,
                        "echo path",
                        {BoundKind::RatioAtMost, 1.3},
                        {}});
        // Judged by an absolute bound of 60 us with socat's cost shown beside it. With 0.5 s of
        // CPU time over 10000 round trips the relay comes to 50 us.
        rows.push_back({"idle round trip: CPU per round trip",
                        "us",
                        idle->m_dCpuSeconds * 1e6 / static_cast<double>(idle->m_nRoundTrips),
                        echo ? std::optional<double>(echo->m_dCpuPerRoundTripUs) : std::nullopt,
                        "echo path",
                        {BoundKind::ValueAtMost, 60},
                        {}});
    }

    // CPU per GB against the load: the capacity shape paced at the shares of its flat-out figure
    // that the latency under load runs at, the relay without the probe and then as many socat
    // streams paced at the same rates; the flat-out figures of both at the right.
    if (capacity != m_capacity.end() && capacity->second.m_dTotalMBps > 0) {
        // Both lines get a point per share of the load and a separate flat-out point each. A share
        // that fails on one side leaves the other side's point in place.
        CpuLine relayLine{"relay" + strArgs, {}, std::nullopt};
        CpuLine socatLine{strStreams + " of socat", {}, std::nullopt};
        for (const size_t nPercent : m_options.m_loadPercents) {
            SessionWorkload share = shape;
            // The same split as in RunCapacity, from delivered MB/s back to what one server sends.
            // The socat streams take this very rate, one stream per viewer by default, so both
            // sides are offered the same total.
            share.m_dServerBytesPerSecond = static_cast<double>(nPercent) / 100 * capacity->second.m_dTotalMBps * kMB /
                                            static_cast<double>(shape.m_nSessions * shape.m_nViewers);
            const std::string strScenario =
                "targets CPU per GB at load " + std::to_string(nPercent) + " % of capacity, " + strShape + strArgs;
            const auto run = MeasureSessions(share, args, strScenario, false);
            const auto socat =
                MeasureParallelForwarders(m_nParallelForwarders, shape.m_nDataBytes, share.m_dServerBytesPerSecond);
            if (run) {
                // Placed at the throughput really delivered and not at the share asked for, so a
                // relay that falls behind shows as a point further to the left.
                relayLine.m_points.emplace_back(run->m_dTotalMBps, run->m_dCpuPerGB);
                m_table.Add({strScenario, "relay MB/s total", run->m_dTotalMBps, "MB/s", std::nullopt});
                m_table.Add({strScenario, "relay CPU per GB", run->m_dCpuPerGB, "s/GB", std::nullopt});
            }
            if (socat) {
                socatLine.m_points.emplace_back(socat->m_dMBps, socat->m_dCpuPerGB);
                m_table.Add({strScenario, "socat MB/s total", socat->m_dMBps, "MB/s", std::nullopt});
                m_table.Add({strScenario, "socat CPU per GB", socat->m_dCpuPerGB, "s/GB", std::nullopt});
            }
            if (run && socat && socat->m_dCpuPerGB > 0)
                m_table.Add({strScenario, "CPU per GB ratio", run->m_dCpuPerGB / socat->m_dCpuPerGB, "", std::nullopt});
        }
        // Comes from the capacity run, which had the probe beside it, unlike the paced points of
        // this line.
        relayLine.m_flatOut = {capacity->second.m_dTotalMBps, capacity->second.m_dCpuPerGB};
        if (m_parallelForwarders)
            socatLine.m_flatOut = {m_parallelForwarders->m_dMBps, m_parallelForwarders->m_dCpuPerGB};
        // Replaces what an earlier call left; DrawSessionPlots draws the picture only when these
        // lines are there.
        m_cpuLines = {relayLine, socatLine};
    }
    for (SocatComparison& row : rows)
        AddAgainstSocat(std::move(row));
}
