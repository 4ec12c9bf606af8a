// vexa-load: the relay under load on loopback, beside a plain byte forwarder, in one run.

#include "ChildCpus.h"
#include "FanoutPlot.h"
#include "LoadOptions.h"
#include "LoadRun.h"
#include "ResultTable.h"
#include "support/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitTimeLimit = 3;
constexpr int kExitInterrupted = 130;

void OnInterrupt(int)
{
    KillAllChildren();
    ::_exit(kExitInterrupted);
}

// However a measurement goes wrong, the run ends by itself, and takes its children with it.
void StartWatchdog(int nSeconds)
{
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
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", std::localtime(&now));
    return text;
}

std::string Machine()
{
    utsname name{};
    ::uname(&name);
    std::string strCpu;
    std::ifstream in("/proc/cpuinfo");
    for (std::string strLine; std::getline(in, strLine);) {
        if (strLine.rfind("model name", 0) == 0) {
            strCpu = strLine.substr(strLine.find(':') + 2);
            break;
        }
    }
    return std::string(name.sysname) + " " + name.release + " " + name.machine + ", " +
           std::to_string(std::thread::hardware_concurrency()) + " CPUs" + (strCpu.empty() ? "" : ", " + strCpu);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string strProgram = argc > 0 ? argv[0] : "vexa-load";
    std::string strError;
    const auto options =
        ParseLoadOptions(strProgram, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), strError);
    if (!options) {
        std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", strProgram.c_str(), strError.c_str());
        return kExitUsage;
    }
    if (options->m_bHelp) {
        std::fputs(options->m_strHelp.c_str(), stdout);
        return 0;
    }
    if (::access(options->m_strRelay.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s: cannot run the relay %s\n", strProgram.c_str(), options->m_strRelay.c_str());
        return kExitUsage;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    StartWatchdog(options->m_nTimeLimitS);
    SetChildPinning(options->m_bPin, options->m_nRelayCpus);
    KeepOffChildCpus();

    const auto start = std::chrono::steady_clock::now();
    CResultTable table;
    table.SetInfo("date", Now());
    table.SetInfo("machine", Machine());
    table.SetInfo("relay", std::filesystem::absolute(options->m_strRelay).string());
    table.SetInfo("relay_cpus", ChildCpuText() + " (single-session scenarios; any CPU for the many-sessions ones)");
    std::string strArgSets;
    for (const RelayArgSet& set : options->m_relayArgSets)
        strArgSets += (strArgSets.empty() ? "" : " | ") + set.m_strLabel;
    table.SetInfo("relay_arg_sets", strArgSets);
    table.SetInfo("window_ms", std::to_string(options->m_nWindowMs));
    table.SetInfo("warmup_ms", std::to_string(options->m_nWarmupMs));
    table.SetInfo("units", "MB = 10^6 bytes, GB = 10^9 bytes, MiB = 2^20 bytes; throughput counts whole frames");

    CLoadRun run(*options, table);
    if (options->Wants("baseline"))
        run.RunBaseline();
    if (options->Wants("fanout"))
        run.RunFanOut();
    if (options->Wants("latency"))
        run.RunLatency();
    if (options->Wants("isolation"))
        run.RunIsolation();
    if (options->Wants("sessions"))
        run.RunSessions();
    if (options->Wants("capacity"))
        run.RunCapacity();
    if (options->Wants("peers"))
        run.RunIdlePeers();
    run.JudgeTargets();
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    table.SetInfo("run_seconds", std::to_string(static_cast<int>(dSeconds + 0.5)));

    std::fputs(table.Text().c_str(), stdout);
    std::printf("\n(run took %.0f s)\n", dSeconds);
    int nExit = 0;
    if (!options->m_strOut.empty()) {
        std::error_code error;
        const auto parent = std::filesystem::path(options->m_strOut).parent_path();
        if (!parent.empty())
            std::filesystem::create_directories(parent, error);
        std::ofstream out(options->m_strOut);
        out << table.Json();
        if (!out) {
            std::fprintf(stderr, "%s: cannot write %s\n", strProgram.c_str(), options->m_strOut.c_str());
            nExit = 1;
        }
    }
    if (!options->m_strPlot.empty() && !run.Points().empty()) {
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
        if (!run.DrawSessionPlots(setup, strError)) {
            std::fprintf(stderr, "%s: plot: %s\n", strProgram.c_str(), strError.c_str());
            nExit = 1;
        }
    }
    return nExit;
}
