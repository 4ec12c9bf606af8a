/*
 * Turns the generator's argument list into a LoadOptions, or into an error text that goes with an
 * empty result. Lists, sizes and workloads are first stored as text: CLI11's validators run the
 * parsers once to accept or refuse them, and after a successful parse the same parsers run again
 * into the options, whose initial values stay where an option was not given. What depends on
 * several options at once, such as the default of the rounds and the shortening by --quick, is
 * settled last. The parsers write their output on success only, which is what keeps the defaults
 * intact.
 */
#include "LoadOptions.h"

#include "FanoutPlot.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <sstream>

namespace {

// A positive whole number with an optional suffix and its multiplier; false for anything else.
bool ParseScaled(const std::string& strText, double dK, double dM, double dG, double& dOut)
{
    // For an unsigned type from_chars takes neither a sign nor leading blanks, so "-5" and " 5"
    // fail here. It stops at the first character that is no digit: "64k" gives 64 and leaves "k",
    // while "1.5k" leaves ".5k", which matches no suffix below.
    uint64_t nValue = 0;
    const char* pEnd = strText.data() + strText.size();
    auto [pStop, ec] = std::from_chars(strText.data(), pEnd, nValue);
    // A number too large for 64 bits also arrives here, as an error code. Zero is refused, so
    // callers can give 0 a meaning of its own.
    if (ec != std::errc() || nValue == 0)
        return false;
    const std::string strSuffix(pStop, pEnd);
    double dValue = static_cast<double>(nValue);
    if (strSuffix == "k" || strSuffix == "K")
        dValue *= dK;
    else if (strSuffix == "m" || strSuffix == "M")
        dValue *= dM;
    else if (strSuffix == "g" || strSuffix == "G")
        dValue *= dG;
    else if (!strSuffix.empty())
        return false;
    dOut = dValue;
    return true;
}

// Splits at commas and reads each item as a byte size, so that counts take the suffixes too: "1k"
// viewers means 1024. An empty item as in "1,,4" is refused, but a comma at the very end is not,
// because getline yields no further item after it.
bool ParseList(const std::string& strText, std::vector<size_t>& out, bool bAllowZero)
{
    std::vector<size_t> values;
    std::istringstream in(strText);
    for (std::string strItem; std::getline(in, strItem, ',');) {
        size_t nValue = 0;
        // ParseByteSize refuses 0, so zero is recognised here by its exact text.
        if (bAllowZero && strItem == "0")
            nValue = 0;
        else if (!ParseByteSize(strItem, nValue))
            return false;
        values.push_back(nValue);
    }
    // An empty text yields no item at all and is no list.
    if (values.empty())
        return false;
    // Assigned once the whole list has been read; after a failure the caller's earlier values are
    // still there.
    out = values;
    return true;
}

// A validator of CLI11 that takes the value when the parser accepts it, and otherwise names what
// was expected; CLI11 puts the option's name in front.
template <typename Parse> CLI::Validator Checked(const std::string& strWhat, Parse parse)
{
    // CLI11 takes an empty result as acceptance and other text as the error message.
    return CLI::Validator(
        [strWhat, parse](std::string& strValue) -> std::string {
            return parse(strValue) ? std::string() : "not " + strWhat + ": " + strValue;
        },
        "", strWhat);
}

// CLI11 2.1 (Debian 12's) fills an option's required value with whatever follows, even another of
// its options: "--relay --quick" would start a relay named "--quick". A value that is one of this
// program's own option names is taken as a missing value instead; anything else (a relay argument
// set such as "--io-threads 2") stays a value.
void RejectOptionAsValue(CLI::App& app, const std::vector<std::string>& args)
{
    // Finds the option an argument names, or null. The part from '=' on is cut off first, so that
    // "--relay=x" is looked up as "--relay"; a lone "-" counts as an ordinary value.
    auto ownOption = [&app](const std::string& strArg) -> const CLI::Option* {
        if (strArg.size() < 2 || strArg[0] != '-')
            return nullptr;
        const std::string strName = strArg.substr(0, strArg.find('='));
        return app.get_option_no_throw(strName);
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const CLI::Option* pOption = ownOption(args[i]);
        // Passed over: plain values, options that carry their value after '=', and flags such as
        // --quick, which need no value.
        if (!pOption || args[i].find('=') != std::string::npos || pOption->get_items_expected_min() == 0)
            continue;
        // An option at the very end has no next argument to judge and is left to the parser. The
        // exception is one of CLI11's parse errors, so ParseLoadOptions handles it like the
        // parser's own.
        if (i + 1 < args.size() && (ownOption(args[i + 1]) || args[i + 1] == "-h" || args[i + 1] == "--help"))
            throw CLI::ArgumentMismatch(pOption->get_name() + ": needs a value, not the option " + args[i + 1]);
        ++i; // its value, whatever it looks like
    }
}

} // namespace

// Binary multiples: "64k" is 65536. The ceiling of 1e12 keeps the conversion to size_t well in
// range; "931G" is about 9.997e11 and passes, "932G" is just above and is refused.
bool ParseByteSize(const std::string& strText, size_t& nOut)
{
    double dValue = 0;
    if (!ParseScaled(strText, 1024.0, 1024.0 * 1024, 1024.0 * 1024 * 1024, dValue) || dValue > 1e12)
        return false;
    nOut = static_cast<size_t>(dValue);
    return true;
}

// Decimal multiples, unlike the sizes: "20M" is 20000000. ParseScaled refuses 0, so a result of 0
// can come from "max" alone and stands for flat out without ambiguity.
bool ParseRate(const std::string& strText, double& dOut)
{
    if (strText == "max") {
        dOut = 0;
        return true;
    }
    return ParseScaled(strText, 1e3, 1e6, 1e9, dOut);
}

// Cuts the text at the first 'x' and the first two colons. For "32x2:16k:10M" these are at 2, 4
// and 8, which gives 32 sessions, 2 viewers, 16384 bytes and 1e7 bytes per second.
bool ParseWorkload(const std::string& strText, SessionWorkload& out)
{
    const auto nX = strText.find('x');
    const auto nColon = strText.find(':');
    // The 'x' has to come before the colon: the length nColon - nX - 1 used below would otherwise
    // wrap around.
    if (nX == std::string::npos || nColon == std::string::npos || nX > nColon)
        return false;
    const auto nColon2 = strText.find(':', nColon + 1);
    SessionWorkload workload;
    // Without a second colon the rate is "max", so "16x2:64k" is a flat-out shape. A colon with
    // nothing after it leaves an empty rate, which ParseRate refuses.
    std::string strRate = nColon2 == std::string::npos ? "max" : strText.substr(nColon2 + 1);
    const std::string strSize =
        strText.substr(nColon + 1, nColon2 == std::string::npos ? std::string::npos : nColon2 - nColon - 1);
    // Sessions and viewers go through the size parser as well, which is what refuses a count of 0
    // for either.
    if (!ParseByteSize(strText.substr(0, nX), workload.m_nSessions) ||
        !ParseByteSize(strText.substr(nX + 1, nColon - nX - 1), workload.m_nViewers) ||
        !ParseByteSize(strSize, workload.m_nDataBytes) || !ParseRate(strRate, workload.m_dServerBytesPerSecond))
        return false;
    // Bounded so that a typing error cannot start thousands of threads.
    if (workload.m_nSessions > 256 || workload.m_nViewers > 63 || workload.m_nDataBytes > 64 * 1024 * 1024)
        return false;
    out = workload;
    return true;
}

// Runs of blanks count as one separator and quotes have no meaning, so an argument that contains a
// blank cannot be expressed. A blank text gives an empty list.
std::vector<std::string> SplitArgs(const std::string& strText)
{
    std::vector<std::string> args;
    std::istringstream in(strText);
    for (std::string strArg; in >> strArg;)
        args.push_back(strArg);
    return args;
}

std::string SessionWorkload::Name() const
{
    std::string strName = std::to_string(m_nSessions) + "x" + std::to_string(m_nViewers) + " " + SizeName(m_nDataBytes);
    if (m_dServerBytesPerSecond <= 0)
        return strName + " flat out";
    char text[64];
    std::snprintf(text, sizeof text, " %g MB/s per server", m_dServerBytesPerSecond / 1e6);
    return strName + text;
}

std::optional<LoadOptions> ParseLoadOptions(const std::string& strProgram, const std::vector<std::string>& args,
                                            std::string& strError)
{
    LoadOptions options;
    // The default paced workloads; the first --workload on the command line replaces all three.
    options.m_workloads = {{8, 2, 64 * 1024, 20e6}, {32, 2, 64 * 1024, 20e6}, {32, 2, 16 * 1024, 10e6}};
    // Each stays empty unless its option is given, which is how the conversions after the parse
    // know to keep the default.
    std::string strScenarios, strViewers, strSizes, strLoadSize, strPercents, strIdle, strCapacity, strOneToOne,
        strPaced, strLargeSize;
    std::vector<std::string> relayArgs, workloads;

    CLI::App app("Measures a vexa-relayd on loopback: fan-out throughput, round-trip latency, isolation from a\n"
                 "viewer that stops reading, many sessions at once (paced and flat out, beside parallel socat\n"
                 "forwarders), latency under load, the cost of idle logged-in peers, the relay's CPU time and\n"
                 "memory, and socat as a byte-forwarding baseline in the same run. Prints one table; every\n"
                 "measurement is bounded in time.",
                 strProgram);
    app.get_formatter()->column_width(34);
    app.add_option("--relay", options.m_strRelay, "the vexa-relayd to start (each measurement gets a fresh one)")
        ->required()
        ->type_name("PATH");
    app.add_option("--compare-relay", options.m_strCompareRelay,
                   "a second vexa-relayd measured in the same run: each chosen scenario runs against\n"
                   "--relay (A) and this one (B) alternately, --rounds times each, labelled, with the\n"
                   "change of B against A and the spread of each one's rounds")
        ->type_name("PATH");
    // The range check below starts at 1, so 0 cannot be a value the user gave.
    int nRounds = 0; // not given
    app.add_option("--rounds", nRounds,
                   "how often each chosen scenario runs per relay, the relays taking turns (default 2\n"
                   "with --compare-relay, else 1)")
        ->type_name("N")
        ->check(CLI::Range(1, 10));
    // Without allow_extra_args(false) an option that fills a vector would go on taking the
    // arguments after its first value; each use is meant to add one set.
    app.add_option("--relay-args", relayArgs,
                   "extra arguments of the relay for the many-sessions scenarios, one set per use of the\n"
                   "option, split at blanks (\"--io-threads 2\"; \"\" for its defaults); each set is\n"
                   "measured in the same run (default: one set, the relay's defaults)")
        ->type_name("ARGS")
        ->allow_extra_args(false);
    app.add_option("--out", options.m_strOut, "write the table as JSON")->type_name("FILE");
    app.add_option("--plot", options.m_strPlot, "draw delivered throughput against viewers (PNG, with gnuplot)")
        ->type_name("FILE");
    app.add_option("--plot-dir", options.m_strPlotDir,
                   "draw capacity.png, load-latency.png and idle-peers.png of the many-sessions scenarios there")
        ->type_name("DIR");
    app.add_option("--scenario", strScenarios,
                   "some of: baseline,fanout,latency,isolation,sessions,capacity,peers,admin,targets\n"
                   "(default: all)")
        ->type_name("LIST")
        ->check(Checked("a list of scenarios", [](const std::string& strValue) {
            std::istringstream in(strValue);
            // Stays false when there was no item, so that an empty list is refused and not later
            // taken for all scenarios.
            bool bAny = false;
            for (std::string strItem; std::getline(in, strItem, ',');) {
                if (std::find(kLoadScenarios.begin(), kLoadScenarios.end(), strItem) == kLoadScenarios.end())
                    return false;
                bAny = true;
            }
            return bAny;
        }));
    // Takes lists that are parsed for checking alone. The validators hold a reference to it, so it
    // has to outlive app.parse below.
    std::vector<size_t> scratch;
    app.add_option("--viewers", strViewers, "viewer counts of the fan-out (default 1,4,16,63)")
        ->type_name("LIST")
        ->check(Checked("a list of positive numbers",
                        [&scratch](const std::string& s) { return ParseList(s, scratch, false); }));
    app.add_option("--sizes", strSizes, "data sizes of the fan-out, k and M suffixes allowed (default 1k,64k,1M)")
        ->type_name("LIST")
        ->check(Checked("a list of sizes", [&scratch](const std::string& s) { return ParseList(s, scratch, false); }));
    app.add_option("--load-size", strLoadSize, "data size of the loaded latency and isolation runs (default 64k)")
        ->type_name("N")
        ->check(Checked("a size", [](const std::string& s) {
            size_t n = 0;
            return ParseByteSize(s, n);
        }));
    app.add_option("--workload", workloads,
                   "a paced many-sessions workload SxK:SIZE:RATE, RATE in bytes per second per server\n"
                   "(k, M, G: 10^3, 10^6, 10^9) or max; one per use (default 8x2:64k:20M,\n"
                   "32x2:64k:20M, 32x2:16k:10M)")
        ->type_name("WORKLOAD")
        ->check(Checked("a workload SxK:SIZE:RATE", [](const std::string& s) {
            SessionWorkload w;
            return ParseWorkload(s, w);
        }));
    // The shape may end in ":max" but not in a rate, since the capacity run has to go flat out.
    app.add_option("--capacity", strCapacity, "the flat-out shape of the capacity run (default 16x2:64k)")
        ->type_name("SxK:SIZE")
        ->check(Checked("a shape SxK:SIZE", [](const std::string& s) {
            SessionWorkload w;
            return ParseWorkload(s, w) && w.m_dServerBytesPerSecond == 0;
        }));
    app.add_option("--one-to-one", strOneToOne,
                   "targets: the flat-out 1:1 sessions, against as many socat streams (default 16x1:64k)")
        ->type_name("SxK:SIZE")
        ->check(Checked("a shape SxK:SIZE", [](const std::string& s) {
            SessionWorkload w;
            return ParseWorkload(s, w) && w.m_dServerBytesPerSecond == 0;
        }));
    // The opposite condition to the flat-out shapes: "max" is refused, because these sessions are
    // later judged by whether they reach their rate.
    app.add_option("--paced", strPaced,
                   "targets: the paced sessions whose CPU per GB is held against socat's flat out\n"
                   "(default 32x2:64k:20M)")
        ->type_name("SxK:SIZE:RATE")
        ->check(Checked("a paced workload SxK:SIZE:RATE", [](const std::string& s) {
            SessionWorkload w;
            return ParseWorkload(s, w) && w.m_dServerBytesPerSecond > 0;
        }));
    app.add_option("--large-size", strLargeSize,
                   "targets: the frame size of one viewer against one socat stream (default 1M)")
        ->type_name("N")
        ->check(Checked("a size", [](const std::string& s) {
            size_t n = 0;
            return ParseByteSize(s, n) && n <= 64 * 1024 * 1024;
        }));
    app.add_option("--forwarders", options.m_nForwarders,
                   "socat forwarders at once beside the capacity run (default: one per viewer)")
        ->type_name("N")
        ->check(CLI::Range(1, 256));
    // Up to 200, so a load beyond the measured capacity can be asked for.
    app.add_option("--load-percent", strPercents,
                   "loads of the latency-under-load run, in % of capacity (default 25,50,80,100)")
        ->type_name("LIST")
        ->check(Checked("a list of percentages", [&scratch](const std::string& s) {
            return ParseList(s, scratch, false) &&
                   std::all_of(scratch.begin(), scratch.end(), [](size_t n) { return n <= 200; });
        }));
    // Zero is allowed in this list: the run without idle peers is what the others are compared
    // with.
    app.add_option("--idle-peers", strIdle, "idle logged-in peers beside the probe (default 0,1000,10000)")
        ->type_name("LIST")
        ->check(Checked("a list of peer counts", [&scratch](const std::string& s) {
            return ParseList(s, scratch, true) &&
                   std::all_of(scratch.begin(), scratch.end(), [](size_t n) { return n <= 60000; });
        }));
    app.add_option("--round-trips", options.m_nRoundTrips, "round trips per latency figure (default 10000)")
        ->type_name("N")
        ->check(CLI::Range(1, 1000000));
    app.add_option("--warmup-ms", options.m_nWarmupMs, "traffic before each measured window (default 300)")
        ->type_name("N")
        ->check(CLI::Range(1, 600000));
    app.add_option("--window-ms", options.m_nWindowMs, "length of each measured window (default 2000)")
        ->type_name("N")
        ->check(CLI::Range(1, 600000));
    app.add_option("--time-limit-s", options.m_nTimeLimitS, "the whole run is ended after this long (default 900)")
        ->type_name("N")
        ->check(CLI::Range(1, 86400));
    app.add_flag("--quick", options.m_bQuick, "short windows, fewer round trips and idle peers, for a first look");
    bool bNoPin = false;
    app.add_flag("--no-pin", bNoPin,
                 "let the relay and socat of the single-session scenarios run on any CPU (default: on\n"
                 "--relay-cpus CPUs of their own, the generator's threads on the others, when at least\n"
                 "three are left); the many-sessions scenarios never pin");
    app.add_option("--relay-cpus", options.m_nRelayCpus,
                   "CPUs of their own for the relay and socat of the single-session scenarios, the last\n"
                   "ones of the machine (default 1; give a relay with threads more)")
        ->type_name("N")
        ->check(CLI::Range(1, 64));
    app.add_option("--socat", options.m_strSocat, "the byte forwarder (default /usr/bin/socat)")->type_name("PATH");
    app.add_option("--gnuplot", options.m_strGnuplot, "(default /usr/bin/gnuplot)")->type_name("PATH");

    // CLI11's parse for a vector takes the arguments from its back, so they are handed over last
    // first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        // Works on the original order, in which a value follows its option, and has to come before
        // the parse that would swallow the wrong value.
        RejectOptionAsValue(app, args);
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // CLI11's help request is itself a ParseError, so its handler has to stand before the
        // general one. The conversions below are skipped; the caller needs the help text alone.
        options.m_bHelp = true;
        options.m_strHelp = app.help();
        return options;
    } catch (const CLI::ParseError& error) {
        strError = error.what();
        return std::nullopt;
    }

    options.m_bPin = !bNoPin;
    // A given number wins, even 1 together with --compare-relay; otherwise a comparison gets two
    // rounds and a plain run one.
    options.m_nRounds = nRounds > 0 ? nRounds : (options.m_strCompareRelay.empty() ? 1 : 2);
    if (!strScenarios.empty()) {
        std::istringstream in(strScenarios);
        for (std::string strItem; std::getline(in, strItem, ',');)
            options.m_scenarios.insert(strItem);
    }
    // The results of the parsers are not looked at from here on: the validators have already
    // accepted the very same texts.
    if (!strViewers.empty())
        ParseList(strViewers, options.m_viewerCounts, false);
    if (!strSizes.empty())
        ParseList(strSizes, options.m_dataSizes, false);
    if (!strLoadSize.empty())
        ParseByteSize(strLoadSize, options.m_nLoadDataBytes);
    if (!strPercents.empty())
        ParseList(strPercents, options.m_loadPercents, false);
    if (!strIdle.empty())
        ParseList(strIdle, options.m_idlePeerCounts, true);
    if (!strCapacity.empty())
        ParseWorkload(strCapacity, options.m_capacity);
    if (!strOneToOne.empty())
        ParseWorkload(strOneToOne, options.m_oneToOne);
    if (!strPaced.empty())
        ParseWorkload(strPaced, options.m_paced);
    if (!strLargeSize.empty())
        ParseByteSize(strLargeSize, options.m_nLargeDataBytes);
    if (!workloads.empty()) {
        // Given workloads replace the defaults and are not added to them.
        options.m_workloads.clear();
        for (const std::string& strWorkload : workloads) {
            SessionWorkload workload;
            ParseWorkload(strWorkload, workload);
            options.m_workloads.push_back(workload);
        }
    }
    if (!relayArgs.empty()) {
        options.m_relayArgSets.clear();
        for (const std::string& strArgs : relayArgs) {
            // The label is the text as typed. An empty or blank set is labelled "defaults", a word
            // the load run tests for when it names and judges results.
            RelayArgSet set{SplitArgs(strArgs), strArgs};
            if (set.m_args.empty())
                set.m_strLabel = "defaults";
            options.m_relayArgSets.push_back(set);
        }
    }
    // The server takes one of the 64 places, which leaves 63.
    if (std::any_of(options.m_viewerCounts.begin(), options.m_viewerCounts.end(), [](size_t n) { return n > 63; })) {
        strError = "--viewers: at most 63 viewers: the relay admits 64 peers in ordinary use";
        return std::nullopt;
    }
    // The relay runs in a working folder of its own.
    options.m_strRelay = std::filesystem::absolute(options.m_strRelay).string();
    // An empty path means that there is no second relay, and Compares() tests for that, so it has
    // to stay empty.
    if (!options.m_strCompareRelay.empty())
        options.m_strCompareRelay = std::filesystem::absolute(options.m_strCompareRelay).string();
    // Lowers values but does not raise them: a window of 2000 ms becomes 700, one given as 500
    // stays. Larger values from the command line are cut as well.
    if (options.m_bQuick) {
        options.m_nWarmupMs = std::min(options.m_nWarmupMs, 200);
        options.m_nWindowMs = std::min(options.m_nWindowMs, 700);
        options.m_nRoundTrips = std::min<size_t>(options.m_nRoundTrips, 2000);
    }
    return options;
}
