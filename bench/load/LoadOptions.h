#pragma once
// The load generator's command line.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

// S sessions of one server and K viewers each, every server sending frames of one data size at a
// rate (frame bytes per second, 0: as fast as the relay takes them).
struct SessionWorkload {
    size_t m_nSessions = 16;
    size_t m_nViewers = 2;
    size_t m_nDataBytes = 64 * 1024;
    double m_dServerBytesPerSecond = 0;

    // "16x2 64 KiB flat out", "32x2 16 KiB 10 MB/s per server".
    std::string Name() const;
};

// One way of starting the relay: the extra arguments and how the figures call it.
struct RelayArgSet {
    std::vector<std::string> m_args;
    std::string m_strLabel; // the arguments as given, or "defaults"
};

struct LoadOptions {
    std::string m_strRelay;        // vexa-relayd to start
    std::string m_strCompareRelay; // a second vexa-relayd measured beside it; none when empty
    int m_nRounds = 1;             // each chosen scenario this many times per relay, alternately
    std::string m_strOut;          // the JSON file; none when empty
    std::string m_strPlot;         // the fan-out picture; none when empty
    std::string m_strPlotDir;      // the pictures of the many-sessions scenarios; none when empty
    std::string m_strSocat = "/usr/bin/socat";
    std::string m_strGnuplot = "/usr/bin/gnuplot";
    std::set<std::string> m_scenarios; // empty: all of them
    std::vector<size_t> m_viewerCounts = {1, 4, 16, 63};
    std::vector<size_t> m_dataSizes = {1024, 64 * 1024, 1024 * 1024};
    size_t m_nLoadDataBytes = 64 * 1024; // message size of the loaded latency and isolation runs
    size_t m_nRoundTrips = 10000;
    int m_nWarmupMs = 300;
    int m_nWindowMs = 2000;
    int m_nTimeLimitS = 900; // the whole run ends by then, finished or not
    bool m_bQuick = false;
    bool m_bPin = true;   // the relay and socat on CPUs of their own (single-session scenarios)
    int m_nRelayCpus = 1; // how many
    bool m_bHelp = false;
    std::string m_strHelp; // the help text, when m_bHelp

    // The many-sessions scenarios.
    std::vector<RelayArgSet> m_relayArgSets = {{{}, "defaults"}};
    std::vector<SessionWorkload> m_workloads; // the paced workloads of the "sessions" scenario
    SessionWorkload m_capacity;               // the flat-out shape of the "capacity" scenario
    size_t m_nForwarders = 0;                 // parallel socat forwarders beside it; 0: one per viewer
    std::vector<size_t> m_loadPercents = {25, 50, 80, 100};
    std::vector<size_t> m_idlePeerCounts = {0, 1000, 10000};

    // The forwarding targets against socat ("targets"), beside the capacity shape and its loads.
    SessionWorkload m_oneToOne{16, 1, 64 * 1024, 0}; // flat out, against as many socat streams
    SessionWorkload m_paced{32, 2, 64 * 1024, 20e6}; // paced, its CPU per GB against socat's flat out
    size_t m_nLargeDataBytes = 1024 * 1024;          // one viewer, against one socat stream

    // Several relays, or rounds, are measured one after the other per scenario (A, B, A, B) and
    // compared; one relay in one round is the plain run.
    bool Compares() const { return !m_strCompareRelay.empty() || m_nRounds > 1; }
    bool Wants(const std::string& strScenario) const
    {
        return m_scenarios.empty() || m_scenarios.count(strScenario) != 0;
    }
};

inline const std::vector<std::string> kLoadScenarios = {"baseline", "fanout", "latency", "isolation", "sessions",
                                                        "capacity", "peers",  "admin",   "targets"};

// Parses the arguments (without the program's name). On a wrong command line: nothing, with the
// reason in strError, naming the option.
std::optional<LoadOptions> ParseLoadOptions(const std::string& strProgram, const std::vector<std::string>& args,
                                            std::string& strError);

// "1k" -> 1024, "64K", "1M"; false for anything else or 0.
bool ParseByteSize(const std::string& strText, size_t& nOut);
// "20M" -> 20e6 bytes per second (decimal suffixes k, M, G), "max" -> 0; false otherwise.
bool ParseRate(const std::string& strText, double& dOut);
// "32x2:16k:10M" (sessions x viewers : data size : rate per server, "max" for flat out).
bool ParseWorkload(const std::string& strText, SessionWorkload& out);
// Splits a relay argument set at blanks ("--io-threads 2" -> two arguments).
std::vector<std::string> SplitArgs(const std::string& strText);
