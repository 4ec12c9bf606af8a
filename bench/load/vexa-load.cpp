// vexa-load: the relay under load on loopback, beside a plain byte forwarder, in one run.

#include "ChildCpus.h"
#include "FanoutPlot.h"
#include "LoadOptions.h"
#include "LoadRun.h"
#include "RelayComparison.h"
#include "ResultTable.h"
#include "support/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace {

// Exit codes that scripts can tell apart; main() adds 1 for results or pictures that could not be
// written. 130 follows the shell's custom of 128 plus the signal number, here SIGINT's 2, and is
// used for SIGTERM too.
constexpr int kExitUsage = 2;
constexpr int kExitTimeLimit = 3;
constexpr int kExitInterrupted = 130;

void OnInterrupt(int)
{
    // The children go first, because _exit() ends the process at once without running the
    // destructors that would otherwise clean up.
    KillAllChildren();
    ::_exit(kExitInterrupted);
}

// However a measurement goes wrong, the run ends by itself, and takes its children with it.
void StartWatchdog(int nSeconds)
{
    // The thread is detached and never joined: a run that ends in time simply leaves it asleep,
    // and the return from main() ends it. The limit is captured by value because StartWatchdog()
    // has returned long before it is used.
    std::thread([nSeconds] {
        std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
        std::fprintf(stderr, "vexa-load: time limit of %d s reached, stopping\n", nSeconds);
        KillAllChildren();
        ::_exit(kExitTimeLimit);
    }).detach();
}

std::string Now()
{
    const std::time_t now = std::time(nullptr);
    char text[64];
    // Local time with its offset from UTC, 24 characters such as 2000-01-31T12:00:00+0100, well
    // within the buffer.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", std::localtime(&now));
    return text;
}

std::string Machine()
{
    // Cleared first, so a failing uname() leaves empty strings instead of random bytes.
    utsname name{};
    ::uname(&name);
    std::string strCpu;
    std::ifstream in("/proc/cpuinfo");
    for (std::string strLine; std::getline(in, strLine);) {
        // /proc/cpuinfo repeats this line for each logical CPU, so the first is enough. Where
        // there is none, as on some architectures, strCpu stays empty and the text ends after the
        // number of CPUs.
        if (strLine.rfind("model name", 0) == 0) {
            strCpu = strLine.substr(strLine.find(':') + 2);
            break;
        }
    }
    return std::string(name.sysname) + " " + name.release + " " + name.machine + ", " +
           std::to_string(std::thread::hardware_concurrency()) + " CPUs" + (strCpu.empty() ? "" : ", " + strCpu);
}

// Maps a scenario's name to its measurement. A name without a branch here does nothing and reports
// nothing, so a scenario added to kLoadScenarios needs one too.
void RunScenario(CLoadRun& run, const std::string& strScenario)
{
    if (strScenario == "baseline")
        run.RunBaseline();
    else if (strScenario == "fanout")
        run.RunFanOut();
    else if (strScenario == "latency")
        run.RunLatency();
    else if (strScenario == "isolation")
        run.RunIsolation();
    else if (strScenario == "sessions")
        run.RunSessions();
    else if (strScenario == "capacity")
        run.RunCapacity();
    else if (strScenario == "peers")
        run.RunIdlePeers();
    else if (strScenario == "admin")
        run.RunAdmin();
    else if (strScenario == "targets")
        run.RunTargets();
}

// One relay in one round of a comparing run: measurements and a table of its own.
struct Entrant {
    std::string m_strRelay; // "A", "B"
    int m_nRound = 1;
    LoadOptions m_options;
    CResultTable m_table;
    // Built from m_options and m_table of the same entrant. It is declared after them and so
    // destroyed before them.
    std::unique_ptr<CLoadRun> m_pRun;
};

// Each chosen scenario against every relay in turn, round after round (A, B, A, B), so that a
// disturbance of the machine falls on all of them alike. The byte forwarder's baseline goes with
// the fan-out it is the yardstick of. Returns the entrants in the order they were made, relay A's
// first round first.
std::vector<std::unique_ptr<Entrant>> RunAlternately(const LoadOptions& options)
{
    std::vector<std::pair<std::string, std::string>> relays = {{"A", options.m_strRelay}};
    if (!options.m_strCompareRelay.empty())
        relays.emplace_back("B", options.m_strCompareRelay);
    // Held by pointer so that options and tables keep their addresses while the vector grows and
    // when it is returned.
    std::vector<std::unique_ptr<Entrant>> entrants;
    for (int nRound = 1; nRound <= options.m_nRounds; ++nRound) {
        for (const auto& [strLabel, strPath] : relays) {
            auto pEntrant = std::make_unique<Entrant>();
            pEntrant->m_strRelay = strLabel;
            pEntrant->m_nRound = nRound;
            // Every entrant gets the full options with just the relay's path exchanged, so the
            // relays are measured under the same settings. This has to be complete before the run
            // is made from it below.
            pEntrant->m_options = options;
            pEntrant->m_options.m_strRelay = strPath;
            pEntrant->m_pRun = std::make_unique<CLoadRun>(pEntrant->m_options, pEntrant->m_table);
            entrants.push_back(std::move(pEntrant));
        }
    }
    // A step is what one entrant runs before the next has its turn. With baseline, fanout and
    // latency wanted, the steps are {baseline, fanout} and {latency}.
    std::vector<std::vector<std::string>> steps;
    for (const std::string& strScenario : kLoadScenarios) {
        if (!options.Wants(strScenario))
            continue;
        // Joined only when baseline is the step directly before; without it the fan-out is a step
        // of its own.
        if (strScenario == "fanout" && !steps.empty() && steps.back() == std::vector<std::string>{"baseline"})
            steps.back().push_back(strScenario);
        else
            steps.push_back({strScenario});
    }
    // With two relays and two rounds each step runs as A 1, B 1, A 2, B 2 before the next step
    // begins, so measurements that will be compared lie close together in time.
    for (const auto& step : steps) {
        for (auto& pEntrant : entrants) {
            for (const std::string& strScenario : step) {
                std::fprintf(stderr, "vexa-load: relay %s, round %d: %s\n", pEntrant->m_strRelay.c_str(),
                             pEntrant->m_nRound, strScenario.c_str());
                RunScenario(*pEntrant->m_pRun, strScenario);
            }
        }
    }
    // Judged after the last step, when each entrant has all its figures.
    for (auto& pEntrant : entrants)
        pEntrant->m_pRun->JudgeTargets();
    return entrants;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string strProgram = argc > 0 ? argv[0] : "vexa-load";
    std::string strError;
    // A program may be started with argc 0, and then there is no name to skip.
    const auto options =
        ParseLoadOptions(strProgram, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), strError);
    if (!options) {
        std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", strProgram.c_str(), strError.c_str());
        return kExitUsage;
    }
    // Comes before the check of the relay's path, since help is given without one.
    if (options->m_bHelp) {
        std::fputs(options->m_strHelp.c_str(), stdout);
        return 0;
    }
    // An empty path means that no second relay was given. Checking now refuses a wrong path at
    // once, before the long measurements begin.
    for (const std::string& strRelay : {options->m_strRelay, options->m_strCompareRelay}) {
        if (!strRelay.empty() && ::access(strRelay.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "%s: cannot run the relay %s\n", strProgram.c_str(), strRelay.c_str());
            return kExitUsage;
        }
    }
    // Writing to a connection the other side has closed then fails with EPIPE instead of ending
    // the whole generator.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    // The limit starts before the first child and covers everything up to the end of main(), the
    // drawing of the pictures included.
    StartWatchdog(options->m_nTimeLimitS);
    SetChildPinning(options->m_bPin, options->m_nRelayCpus);
    KeepOffChildCpus();

    const auto start = std::chrono::steady_clock::now();
    CResultTable table;
    table.SetInfo("date", Now());
    table.SetInfo("machine", Machine());
    table.SetInfo("relay", std::filesystem::absolute(options->m_strRelay).string());
    // A single relay in several rounds is a comparing run too, hence the separate check for relay
    // B.
    if (options->Compares()) {
        table.SetInfo("relay A", options->m_strRelay);
        if (!options->m_strCompareRelay.empty())
            table.SetInfo("relay B", options->m_strCompareRelay);
        table.SetInfo("rounds", std::to_string(options->m_nRounds) + " per relay, alternately, scenario by scenario");
    }
    table.SetInfo("relay_cpus", ChildCpuText() + " (single-session scenarios; any CPU for the many-sessions ones)");
    std::string strArgSets;
    for (const RelayArgSet& set : options->m_relayArgSets)
        strArgSets += (strArgSets.empty() ? "" : " | ") + set.m_strLabel;
    table.SetInfo("relay_arg_sets", strArgSets);
    table.SetInfo("window_ms", std::to_string(options->m_nWindowMs));
    table.SetInfo("warmup_ms", std::to_string(options->m_nWarmupMs));
    table.SetInfo("units", "MB = 10^6 bytes, GB = 10^9 bytes, MiB = 2^20 bytes; throughput counts whole frames");

    // A plain run measures into the table itself; a comparing one into a table per relay and round,
    // all of them then in the table under their labels, and the comparison beside.
    std::unique_ptr<CLoadRun> pPlain;
    // Declared outside the branch because the tables compared and the run that is drawn further
    // down belong to the entrants, which must live that long.
    std::vector<std::unique_ptr<Entrant>> entrants;
    RelayComparison comparison;
    if (options->Compares()) {
        entrants = RunAlternately(*options);
        std::vector<MeasuredTable> tables;
        for (const auto& pEntrant : entrants) {
            // Relay A's first round gets the prefix "[A 1] ", which keeps equal rows of different
            // rounds apart in the common table.
            table.AddAll(pEntrant->m_table,
                         "[" + pEntrant->m_strRelay + " " + std::to_string(pEntrant->m_nRound) + "] ");
            // Points into the entrant without copying, so entrants must not be changed before
            // CompareRelays() is done.
            tables.push_back({pEntrant->m_strRelay, pEntrant->m_nRound, &pEntrant->m_table});
        }
        comparison = CompareRelays(tables);
        AddComparisonRows(comparison, table);
    } else {
        pPlain = std::make_unique<CLoadRun>(*options, table);
        for (const std::string& strScenario : kLoadScenarios) {
            if (options->Wants(strScenario))
                RunScenario(*pPlain, strScenario);
        }
        pPlain->JudgeTargets();
    }
    // The pictures are of the plain run, or of relay A's first round.
    const CLoadRun& run = pPlain ? *pPlain : *entrants.front()->m_pRun;
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Adding 0.5 before the cut rounds to the nearest second, so 12.6 gives 13. It is set before
    // Text() and Json() are called, so both carry it; the time for drawing is not in it.
    table.SetInfo("run_seconds", std::to_string(static_cast<int>(dSeconds + 0.5)));

    std::fputs(table.Text().c_str(), stdout);
    if (options->Compares()) {
        std::printf("\nRelays compared, each scenario against them in turn, %d round%s each:\n  A = %s\n",
                    options->m_nRounds, options->m_nRounds == 1 ? "" : "s", options->m_strRelay.c_str());
        if (!options->m_strCompareRelay.empty())
            std::printf("  B = %s\n", options->m_strCompareRelay.c_str());
        std::printf("\n%s", ComparisonText(comparison).c_str());
    }
    std::printf("\n(run took %.0f s)\n", dSeconds);
    // From here on a failure is reported and remembered, but the remaining outputs are still
    // tried, so a results file that cannot be written does not cost the pictures.
    int nExit = 0;
    if (!options->m_strOut.empty()) {
        std::error_code error;
        // A bare file name has an empty parent, and then there is no directory to make. An error
        // in making one is not reported here; it shows when the file cannot be opened.
        const auto parent = std::filesystem::path(options->m_strOut).parent_path();
        if (!parent.empty())
            std::filesystem::create_directories(parent, error);
        std::ofstream out(options->m_strOut);
        out << table.Json();
        // A failed open also sets the stream's error state and makes the write do nothing, so one
        // check covers both.
        if (!out) {
            std::fprintf(stderr, "%s: cannot write %s\n", strProgram.c_str(), options->m_strOut.c_str());
            nExit = 1;
        }
    }
    // The fan-out picture needs measured points, so a run without them skips it and this is no
    // failure.
    if (!options->m_strPlot.empty() && !run.Points().empty()) {
        // Data for gnuplot goes beside the results: with results/run.json it is
        // results/bench-plot. Without a results file the system's temporary directory is used.
        const auto outDir = options->m_strOut.empty()
                                ? std::filesystem::temp_directory_path() / "vexa-load-plot"
                                : std::filesystem::path(options->m_strOut).parent_path() / "bench-plot";
        if (!DrawFanoutPlot(run.Points(), run.Forwarders(), options->m_strGnuplot,
                            std::filesystem::absolute(outDir).string(), options->m_strPlot, strError)) {
            std::fprintf(stderr, "%s: plot: %s\n", strProgram.c_str(), strError.c_str());
            nExit = 1;
        }
    }
    if (!options->m_strPlotDir.empty()) {
        const auto outDir = options->m_strOut.empty()
                                ? std::filesystem::temp_directory_path() / "vexa-load-plot"
                                : std::filesystem::path(options->m_strOut).parent_path() / "bench-plot";
        PlotSetup setup{options->m_strGnuplot, std::filesystem::absolute(outDir).string(), options->m_strPlotDir};
        std::error_code error;
        std::filesystem::create_directories(options->m_strPlotDir, error);
        // Needs no points check here, unlike the picture above. A failure sets the exit code to 1
        // even when the results themselves were written.
        if (!run.DrawSessionPlots(setup, strError)) {
            std::fprintf(stderr, "%s: plot: %s\n", strProgram.c_str(), strError.c_str());
            nExit = 1;
        }
    }
    return nExit;
}
