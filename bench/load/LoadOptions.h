#pragma once
// The load generator's command line.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct LoadOptions {
    std::string m_strRelay;               // vexa-relayd to start
    std::string m_strOut;                 // the JSON file; none when empty
    std::string m_strPlot;                // the picture; none when empty
    std::string m_strSocat = "/usr/bin/socat";
    std::string m_strGnuplot = "/usr/bin/gnuplot";
    std::set<std::string> m_scenarios;    // empty: all of them
    std::vector<size_t> m_viewerCounts = {1, 4, 16, 63};
    std::vector<size_t> m_dataSizes = {1024, 64 * 1024, 1024 * 1024};
    size_t m_nLoadDataBytes = 64 * 1024;  // message size of the loaded latency and isolation runs
    size_t m_nRoundTrips = 10000;
    int m_nWarmupMs = 300;
    int m_nWindowMs = 2000;
    int m_nTimeLimitS = 600;              // the whole run ends by then, finished or not
    bool m_bQuick = false;
    bool m_bPin = true;                   // the relay and socat on a CPU of their own
    bool m_bHelp = false;

    bool Wants(const std::string& strScenario) const { return m_scenarios.empty() || m_scenarios.count(strScenario) != 0; }
};

inline const std::vector<std::string> kLoadScenarios = {"baseline", "fanout", "latency", "isolation"};

std::optional<LoadOptions> ParseLoadOptions(const std::vector<std::string>& args, std::string& strError);
std::string LoadUsage(const std::string& strProgram);
