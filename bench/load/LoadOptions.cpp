#include "LoadOptions.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <sstream>

namespace {

bool ParseSize(const std::string& strText, size_t& nOut)
{
    size_t nValue = 0;
    const char* pEnd = strText.data() + strText.size();
    auto [pStop, ec] = std::from_chars(strText.data(), pEnd, nValue);
    if (ec != std::errc() || nValue == 0)
        return false;
    const std::string strSuffix(pStop, pEnd);
    if (strSuffix == "k" || strSuffix == "K")
        nValue *= 1024;
    else if (strSuffix == "m" || strSuffix == "M")
        nValue *= 1024 * 1024;
    else if (!strSuffix.empty())
        return false;
    nOut = nValue;
    return true;
}

bool ParseList(const std::string& strText, std::vector<size_t>& out)
{
    std::vector<size_t> values;
    std::istringstream in(strText);
    for (std::string strItem; std::getline(in, strItem, ',');) {
        size_t nValue = 0;
        if (!ParseSize(strItem, nValue))
            return false;
        values.push_back(nValue);
    }
    if (values.empty())
        return false;
    out = values;
    return true;
}

} // namespace

std::optional<LoadOptions> ParseLoadOptions(const std::vector<std::string>& args, std::string& strError)
{
    LoadOptions options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& strName = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 < args.size())
                return args[++i];
            strError = "option " + strName + " needs a value";
            return std::nullopt;
        };
        auto number = [&](int& nOut) {
            const auto strValue = value();
            size_t nValue = 0;
            if (!strValue || !ParseSize(*strValue, nValue) || nValue > 1000000000) {
                if (strValue)
                    strError = "option " + strName + ": not a positive number: " + *strValue;
                return false;
            }
            nOut = static_cast<int>(nValue);
            return true;
        };
        bool bOk = true;
        if (strName == "-h" || strName == "--help") {
            options.m_bHelp = true;
        } else if (strName == "--relay") {
            const auto strValue = value();
            bOk = strValue.has_value();
            options.m_strRelay = strValue.value_or("");
        } else if (strName == "--out") {
            const auto strValue = value();
            bOk = strValue.has_value();
            options.m_strOut = strValue.value_or("");
        } else if (strName == "--plot") {
            const auto strValue = value();
            bOk = strValue.has_value();
            options.m_strPlot = strValue.value_or("");
        } else if (strName == "--socat") {
            const auto strValue = value();
            bOk = strValue.has_value();
            options.m_strSocat = strValue.value_or("");
        } else if (strName == "--gnuplot") {
            const auto strValue = value();
            bOk = strValue.has_value();
            options.m_strGnuplot = strValue.value_or("");
        } else if (strName == "--scenario") {
            const auto strValue = value();
            bOk = strValue.has_value();
            std::istringstream in(strValue.value_or(""));
            for (std::string strItem; bOk && std::getline(in, strItem, ',');) {
                if (std::find(kLoadScenarios.begin(), kLoadScenarios.end(), strItem) == kLoadScenarios.end()) {
                    strError = "unknown scenario: " + strItem;
                    bOk = false;
                }
                options.m_scenarios.insert(strItem);
            }
        } else if (strName == "--viewers" || strName == "--sizes") {
            const auto strValue = value();
            bOk = strValue && ParseList(*strValue, strName == "--viewers" ? options.m_viewerCounts : options.m_dataSizes);
            if (strValue && !bOk)
                strError = "option " + strName + ": not a list of positive numbers: " + *strValue;
        } else if (strName == "--load-size") {
            const auto strValue = value();
            bOk = strValue && ParseSize(*strValue, options.m_nLoadDataBytes);
            if (strValue && !bOk)
                strError = "option --load-size: not a size: " + *strValue;
        } else if (strName == "--round-trips") {
            int nValue = 0;
            bOk = number(nValue);
            options.m_nRoundTrips = static_cast<size_t>(nValue);
        } else if (strName == "--warmup-ms") {
            bOk = number(options.m_nWarmupMs);
        } else if (strName == "--window-ms") {
            bOk = number(options.m_nWindowMs);
        } else if (strName == "--time-limit-s") {
            bOk = number(options.m_nTimeLimitS);
        } else if (strName == "--no-pin") {
            options.m_bPin = false;
        } else if (strName == "--quick") {
            options.m_bQuick = true;
        } else {
            strError = "unknown option: " + strName;
            bOk = false;
        }
        if (!bOk)
            return std::nullopt;
    }
    if (!options.m_bHelp && options.m_strRelay.empty()) {
        strError = "--relay is needed";
        return std::nullopt;
    }
    if (std::any_of(options.m_viewerCounts.begin(), options.m_viewerCounts.end(), [](size_t n) { return n > 63; })) {
        strError = "at most 63 viewers: the relay admits 64 peers in ordinary use";
        return std::nullopt;
    }
    // The relay runs in a working folder of its own.
    if (!options.m_strRelay.empty())
        options.m_strRelay = std::filesystem::absolute(options.m_strRelay).string();
    if (options.m_bQuick) {
        options.m_nWarmupMs = std::min(options.m_nWarmupMs, 200);
        options.m_nWindowMs = std::min(options.m_nWindowMs, 700);
        options.m_nRoundTrips = std::min<size_t>(options.m_nRoundTrips, 2000);
    }
    return options;
}

std::string LoadUsage(const std::string& strProgram)
{
    std::ostringstream out;
    out << "Usage: " << strProgram << " --relay PATH [options]\n"
        << "Measures a vexa-relayd on loopback: fan-out throughput, round-trip latency, isolation from a\n"
        << "viewer that stops reading, the relay's CPU time and memory, and socat as a byte-forwarding\n"
        << "baseline in the same run. Prints one table; every measurement is bounded in time.\n"
        << "\n"
        << "Options:\n"
        << "  --relay PATH         the vexa-relayd to start (each measurement gets a fresh one)\n"
        << "  --out FILE           write the table as JSON\n"
        << "  --plot FILE          draw delivered throughput against viewers (PNG, with gnuplot)\n"
        << "  --scenario LIST      some of: baseline,fanout,latency,isolation (default: all)\n"
        << "  --viewers LIST       viewer counts of the fan-out (default 1,4,16,63)\n"
        << "  --sizes LIST         data sizes of the fan-out, k and M suffixes allowed (default 1k,64k,1M)\n"
        << "  --load-size N        data size of the loaded latency and isolation runs (default 64k)\n"
        << "  --round-trips N      round trips per latency figure (default 10000)\n"
        << "  --warmup-ms N        traffic before each measured window (default 300)\n"
        << "  --window-ms N        length of each measured window (default 2000)\n"
        << "  --time-limit-s N     the whole run is ended after this long (default 600)\n"
        << "  --quick              short windows and fewer round trips, for a first look\n"
        << "  --no-pin             let the relay and socat run on any CPU (default: on one CPU of their\n"
        << "                       own, the generator's threads on the others, when there are 4 or more)\n"
        << "  --socat PATH         the byte forwarder (default /usr/bin/socat)\n"
        << "  --gnuplot PATH       (default /usr/bin/gnuplot)\n";
    return out.str();
}
