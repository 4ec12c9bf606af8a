// The daemon's command line: every option reaches its setting, and every mistake is refused with
// a reason instead of running with a setting the operator did not ask for.

#include "host/daemon/DaemonOptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

using Args = std::vector<std::string>;

// Parses an empty argument list and pins what comes back. The factory values are written here as
// plain numbers, so changing a default in the options' own types fails this test until the number
// is changed here as well.
TEST(DaemonOptionsTest, NoArgumentsGiveTheFactorySettings)
{
    std::string strError;
    const auto options = ParseDaemonOptions({}, strError);
    ASSERT_TRUE(options.has_value()) << strError;
    // A default-constructed NetLimits, used for the login frame limit alone: that setting only has
    // to equal the type's own default, whatever it is, while the other limits are pinned to
    // literals.
    const NetLimits net;
    // These four settings are tested for presence, not for an empty text: an option that was not
    // given stays distinguishable from one that was given a value.
    EXPECT_FALSE(options->m_strPort);
    EXPECT_FALSE(options->m_strPasswordFile);
    EXPECT_FALSE(options->m_strProfile);
    EXPECT_FALSE(options->m_strKeyInputFile);
    EXPECT_EQ(options->m_relayLimits.m_nAdmissionTimeoutMs, 5000);
    EXPECT_EQ(options->m_relayLimits.m_nAcceptPauseMs, 10000);
    EXPECT_EQ(options->m_relayLimits.m_nMaxPeers, 64);
    // 64 MiB. The u suffix keeps the comparison unsigned on both sides; the setting goes up to
    // 4294967295, which a 32-bit signed int cannot hold.
    EXPECT_EQ(options->m_relayLimits.m_nMaxFrameBytes, 67108864u);
    EXPECT_EQ(options->m_netLimits.m_nIoTimeoutMs, 30000);
    // 128 MiB, room for two frames of the full 67108864 bytes. The size_t braces make a literal
    // that does not fit the platform's size_t a compile error instead of a silently cut number.
    EXPECT_EQ(options->m_netLimits.m_nMaxQueueBytes, size_t{134217728});
    EXPECT_EQ(options->m_netLimits.m_nLoginMaxFrameBytes, net.m_nLoginMaxFrameBytes);
    EXPECT_EQ(options->m_relayLimits.m_acceptPacing, AcceptPacing::Global);
    // With 128 places in all and 8 for one source, it takes 16 sources at their own limit to fill
    // the total. Changing one of the two numbers changes that ratio.
    EXPECT_EQ(options->m_relayLimits.m_nMaxPending, 128);
    EXPECT_EQ(options->m_relayLimits.m_nMaxPendingPerSource, 8);
    EXPECT_EQ(options->m_netLimits.m_nListenBacklog, 5);
    // A vanished peer is found in about a minute; a frame in progress must keep coming.
    EXPECT_EQ(options->m_netLimits.m_nKeepAliveIdleS, 30);
    // The minute adds up as 30 s idle plus 3 probes 10 s apart, 60 s in all, which is the same
    // span as the user timeout of 60000 ms below. Change these together, or the two limits give
    // different answers about when a peer is gone.
    EXPECT_EQ(options->m_netLimits.m_nKeepAliveIntervalS, 10);
    EXPECT_EQ(options->m_netLimits.m_nKeepAliveCount, 3);
    EXPECT_EQ(options->m_netLimits.m_nUserTimeoutMs, 60000);
    EXPECT_EQ(options->m_netLimits.m_nFrameDeadlineMs, 10000);
    EXPECT_EQ(options->m_netLimits.m_nMinFrameBytesPerS, 16384u);
    // 256 MiB, which is four frames of the full 67108864 bytes.
    EXPECT_EQ(options->m_netLimits.m_nMaxIncompleteFrameBytes, size_t{268435456});
    // No rate limit until the operator sets one.
    EXPECT_EQ(options->m_netLimits.m_nPeerRateBytesPerS, 0u);
    EXPECT_EQ(options->m_netLimits.m_nPeerBurstBytes, 0u);
    EXPECT_EQ(options->m_netLimits.m_nTotalRateBytesPerS, 0u);
    EXPECT_FALSE(options->m_bVerbose);
    EXPECT_FALSE(options->m_bHelp);
    EXPECT_FALSE(options->m_bVersion);
}

// Table-driven: a row's arguments are parsed alone, on top of the factory settings, and the row's
// own check looks at the result. A new option needs a row here and, for the values it must refuse,
// rows in the table of mistakes further down.
TEST(DaemonOptionsTest, EveryOptionReachesItsSetting)
{
    // pszFault names what is broken when the row fails, not what the row does, so a failure reads
    // as a diagnosis. The checks are generic lambdas; their auto& binds to the const
    // DaemonOptions& that the std::function passes.
    struct Row {
        const char* pszFault;
        Args args;
        std::function<bool(const DaemonOptions&)> check;
    };
    // A row's value should differ from the factory one, or a lost option would go unnoticed:
    // --max-peers uses 3 against 64. For --peer-rate 0, equal to the default, the point is only
    // that 0 is accepted. Large values probe the width of a setting: 8589934592 is 2 to the power
    // 33 and would become 0 if cut to 32 bits, and 4294967295 is the largest 32-bit number.
    const Row rows[] = {
        {"--port lost", {"--port", "9000"}, [](auto& o) { return o.m_strPort == "9000"; }},
        {"--port= form lost", {"--port=9001"}, [](auto& o) { return o.m_strPort == "9001"; }},
        {"--password-file lost", {"--password-file", "/p/w"}, [](auto& o) { return o.m_strPasswordFile == "/p/w"; }},
        {"--profile lost", {"--profile", "r.INI"}, [](auto& o) { return o.m_strProfile == "r.INI"; }},
        {"--key-input-file lost", {"--key-input-file", "k"}, [](auto& o) { return o.m_strKeyInputFile == "k"; }},
        {"--admission-timeout-ms lost",
         {"--admission-timeout-ms", "300"},
         [](auto& o) { return o.m_relayLimits.m_nAdmissionTimeoutMs == 300; }},
        {"--accept-pause-ms lost",
         {"--accept-pause-ms", "50"},
         [](auto& o) { return o.m_relayLimits.m_nAcceptPauseMs == 50; }},
        {"--accept-pause-ms 0 refused",
         {"--accept-pause-ms", "0"},
         [](auto& o) { return o.m_relayLimits.m_nAcceptPauseMs == 0; }},
        {"--max-peers lost", {"--max-peers", "3"}, [](auto& o) { return o.m_relayLimits.m_nMaxPeers == 3; }},
        {"--max-frame-bytes lost",
         {"--max-frame-bytes", "1048576"},
         [](auto& o) { return o.m_relayLimits.m_nMaxFrameBytes == 1048576u; }},
        {"--max-frame-bytes cut to 31 bits",
         {"--max-frame-bytes", "4294967295"},
         [](auto& o) { return o.m_relayLimits.m_nMaxFrameBytes == 4294967295u; }},
        {"--io-timeout-ms lost",
         {"--io-timeout-ms", "300"},
         [](auto& o) { return o.m_netLimits.m_nIoTimeoutMs == 300; }},
        {"--max-queue-bytes lost",
         {"--max-queue-bytes", "8388608"},
         [](auto& o) { return o.m_netLimits.m_nMaxQueueBytes == size_t{8388608}; }},
        {"--max-queue-bytes cut to 32 bits",
         {"--max-queue-bytes", "8589934592"},
         [](auto& o) { return o.m_netLimits.m_nMaxQueueBytes == size_t{8589934592}; }},
        {"--accept-pacing per-source lost",
         {"--accept-pacing", "per-source"},
         [](auto& o) { return o.m_relayLimits.m_acceptPacing == AcceptPacing::PerSource; }},
        {"--accept-pacing global not taken back",
         {"--accept-pacing=per-source", "--accept-pacing", "global"},
         [](auto& o) { return o.m_relayLimits.m_acceptPacing == AcceptPacing::Global; }},
        {"--max-pending lost", {"--max-pending", "16"}, [](auto& o) { return o.m_relayLimits.m_nMaxPending == 16; }},
        {"--max-pending-per-source lost",
         {"--max-pending-per-source", "2"},
         [](auto& o) { return o.m_relayLimits.m_nMaxPendingPerSource == 2; }},
        {"--listen-backlog lost",
         {"--listen-backlog", "128"},
         [](auto& o) { return o.m_netLimits.m_nListenBacklog == 128; }},
        {"--keepalive-idle-s lost",
         {"--keepalive-idle-s", "5"},
         [](auto& o) { return o.m_netLimits.m_nKeepAliveIdleS == 5; }},
        {"--keepalive-idle-s 0 refused",
         {"--keepalive-idle-s", "0"},
         [](auto& o) { return o.m_netLimits.m_nKeepAliveIdleS == 0; }},
        {"--keepalive-interval-s lost",
         {"--keepalive-interval-s", "2"},
         [](auto& o) { return o.m_netLimits.m_nKeepAliveIntervalS == 2; }},
        {"--keepalive-count lost",
         {"--keepalive-count", "127"},
         [](auto& o) { return o.m_netLimits.m_nKeepAliveCount == 127; }},
        {"--user-timeout-ms lost",
         {"--user-timeout-ms", "0"},
         [](auto& o) { return o.m_netLimits.m_nUserTimeoutMs == 0; }},
        {"--frame-deadline-ms lost",
         {"--frame-deadline-ms", "0"},
         [](auto& o) { return o.m_netLimits.m_nFrameDeadlineMs == 0; }},
        {"--min-frame-bytes-per-s lost",
         {"--min-frame-bytes-per-s", "4294967295"},
         [](auto& o) { return o.m_netLimits.m_nMinFrameBytesPerS == 4294967295u; }},
        {"--max-incomplete-frame-bytes lost",
         {"--max-incomplete-frame-bytes", "8589934592"},
         [](auto& o) { return o.m_netLimits.m_nMaxIncompleteFrameBytes == size_t{8589934592}; }},
        {"--peer-rate lost",
         {"--peer-rate", "1000000"},
         [](auto& o) { return o.m_netLimits.m_nPeerRateBytesPerS == 1000000u; }},
        {"--peer-rate cut to 32 bits",
         {"--peer-rate", "8589934592"},
         [](auto& o) { return o.m_netLimits.m_nPeerRateBytesPerS == 8589934592u; }},
        {"--peer-rate 0 refused",
         {"--peer-rate", "0"},
         [](auto& o) { return o.m_netLimits.m_nPeerRateBytesPerS == 0u; }},
        {"--peer-burst lost",
         {"--peer-burst", "65536"},
         [](auto& o) { return o.m_netLimits.m_nPeerBurstBytes == 65536u; }},
        {"--total-rate lost",
         {"--total-rate=50000000"},
         [](auto& o) { return o.m_netLimits.m_nTotalRateBytesPerS == 50000000u; }},
        {"rates mixed up",
         {"--total-rate", "3000", "--peer-rate", "2000", "--peer-burst", "1"},
         [](auto& o) {
             // Three different numbers, so two options writing to each other's setting cannot
             // pass. The single-option rows would miss an option that also overwrites a
             // neighbour's setting.
             return o.m_netLimits.m_nTotalRateBytesPerS == 3000u && o.m_netLimits.m_nPeerRateBytesPerS == 2000u &&
                    o.m_netLimits.m_nPeerBurstBytes == 1u;
         }},
        {"--allow lost", {"--allow", "allow.txt"}, [](auto& o) { return o.m_strAllowFile == "allow.txt"; }},
        {"--deny lost",
         {"--deny=deny.txt"},
         [](auto& o) { return o.m_strDenyFile == "deny.txt" && !o.m_strAllowFile; }},
        {"--max-per-address lost", {"--max-per-address", "3"}, [](auto& o) { return o.m_nMaxPerAddress == 3; }},
        {"source prefixes mixed up",
         {"--source-prefix-v4", "24", "--source-prefix-v6", "48"},
         [](auto& o) {
             // The two lengths differ so that a swap shows. A swap would also put 48 into the IPv4
             // setting, beyond the 32 bits an IPv4 address has.
             return o.m_netLimits.m_sourcePrefix.m_nV4Bits == 24 && o.m_netLimits.m_sourcePrefix.m_nV6Bits == 48;
         }},
        {"-v lost", {"-v"}, [](auto& o) { return o.m_bVerbose; }},
        {"--verbose lost", {"--verbose"}, [](auto& o) { return o.m_bVerbose; }},
        {"-h lost", {"-h"}, [](auto& o) { return o.m_bHelp; }},
        {"--help lost", {"--help"}, [](auto& o) { return o.m_bHelp; }},
        {"--version lost", {"--version"}, [](auto& o) { return o.m_bVersion; }},
        {"later option does not win",
         {"--port", "9000", "--port", "9002"},
         [](auto& o) { return o.m_strPort == "9002"; }},
        {"value that looks like an option refused after =",
         {"--profile=--weird"},
         [](auto& o) { return o.m_strProfile == "--weird"; }},
        {"--save-settings lost", {"--save-settings"}, [](auto& o) { return o.m_bSaveSettings; }},
        {"--log-level lost", {"--log-level", "warn"}, [](auto& o) { return o.m_logLevel == LogLevel::Warn; }},
        {"--config lost", {"--config", "c.conf"}, [](auto& o) { return o.m_strConfigFile == "c.conf"; }},
        {"--print-config lost", {"--print-config"}, [](auto& o) { return o.m_bPrintConfig; }},
        {"-p lost", {"-p", "9003"}, [](auto& o) { return o.m_strPort == "9003"; }},
        {"value with '=' cut", {"--profile=a=b"}, [](auto& o) { return o.m_strProfile == "a=b"; }},
        {"options mixed up",
         {"-v", "--max-peers", "2", "--io-timeout-ms=1000", "--password-file", "pw"},
         [](auto& o) {
             // Mixes a flag, the two-argument form and the = form. The flag stands first, so it
             // must not swallow --max-peers as its value, and the port that nobody gave must still
             // be unset at the end.
             return o.m_bVerbose && o.m_relayLimits.m_nMaxPeers == 2 && o.m_netLimits.m_nIoTimeoutMs == 1000 &&
                    o.m_strPasswordFile == "pw" && !o.m_strPort;
         }},
    };
    for (const Row& row : rows) {
        // Adds the row's fault to every failure reported until the end of this pass of the loop;
        // without it a failure would give the line but not the row.
        SCOPED_TRACE(row.pszFault);
        std::string strError;
        const auto options = ParseDaemonOptions(row.args, strError);
        // ASSERT, not EXPECT: the next line dereferences the result, which is undefined behaviour
        // on an empty optional. The price is that the first refused row ends the whole test and
        // the rows after it are not run.
        ASSERT_TRUE(options.has_value()) << strError;
        EXPECT_TRUE(row.check(*options));
    }
}

// The counterpart of the table above: a row must yield no options at all and an error text that
// contains the row's reason. Here pszFault names the wrong behaviour that would let the mistake
// through.
TEST(DaemonOptionsTest, MistakesAreRefusedWithAReason)
{
    // The reason is matched as a substring. Where it is a whole phrase, the wording is fixed by
    // this test; where it is only the option's name, the rest of the message may change, but it
    // must still say which option is at fault.
    struct Row {
        const char* pszFault;
        Args args;
        const char* pszReason; // part of the error text
    };
    // Many numbers sit one step past a limit: 2147483648 is one more than a 32-bit int holds,
    // 4294967296 would wrap to 0 in 32 bits, 1099511627777 is 2 to the power 40 plus 1, and
    // 17179869185 is 16 GiB plus 1. Keep them at the edge when a limit moves. --profile --weird is
    // refused here although --profile=--weird is accepted above: only the = form can pass a value
    // that starts with dashes.
    const Row rows[] = {
        {"unknown option ignored", {"--colour"}, "unknown option: --colour"},
        {"unknown short option ignored", {"-x"}, "unknown option: -x"},
        {"stray argument ignored", {"9000"}, "unknown option: 9000"},
        {"missing port value taken as empty", {"--port"}, "--port needs a value"},
        {"a port outside 1025..65535 left to Start", {"--port", "80"}, "--port: not a port in 1025..65535: 80"},
        {"a port past 64 bits taken for a number", {"--port", "99999999999999"}, "--port: not a port"},
        {"the next option taken as the value", {"--profile", "--weird"}, "--profile needs a value"},
        {"an empty value after = taken", {"--profile="}, "--profile needs a value"},
        {"an unknown log level", {"--log-level", "loud"}, "--log-level: error, warn, info or debug"},
        {"missing password file taken as empty", {"--password-file"}, "--password-file needs a value"},
        {"missing profile taken as empty", {"--profile"}, "--profile needs a value"},
        {"missing key input file", {"--key-input-file"}, "--key-input-file needs a value"},
        {"missing number taken as 0", {"-v", "--io-timeout-ms"}, "--io-timeout-ms needs a value"},
        {"letters taken as a number", {"--admission-timeout-ms", "abc"}, "--admission-timeout-ms"},
        {"trailing letters dropped", {"--accept-pause-ms", "50ms"}, "--accept-pause-ms"},
        {"negative time accepted", {"--admission-timeout-ms", "-1"}, "--admission-timeout-ms"},
        {"empty inline value taken as 0", {"--accept-pause-ms="}, "--accept-pause-ms"},
        {"int overflow wraps", {"--io-timeout-ms", "2147483648"}, "--io-timeout-ms"},
        {"no peers at all accepted", {"--max-peers", "0"}, "--max-peers"},
        {"a negative per-address limit accepted", {"--max-per-address", "-1"}, "--max-per-address"},
        {"frame limit too small for a kind byte", {"--max-frame-bytes", "4"}, "--max-frame-bytes"},
        {"frame limit over 32 bits wraps", {"--max-frame-bytes", "4294967296"}, "--max-frame-bytes"},
        {"io timeout 0 accepted", {"--io-timeout-ms", "0"}, "--io-timeout-ms"},
        {"queue limit 0 accepted", {"--max-queue-bytes", "0"}, "--max-queue-bytes"},
        {"blank after the number ignored", {"--max-peers", "3 "}, "--max-peers"},
        {"keepalive idle past the kernel's range fails on every connection",
         {"--keepalive-idle-s", "32768"},
         "--keepalive-idle-s"},
        {"keepalive interval 0 fails on every connection", {"--keepalive-interval-s", "0"}, "--keepalive-interval-s"},
        {"keepalive count past the kernel's range", {"--keepalive-count", "128"}, "--keepalive-count"},
        {"negative user timeout", {"--user-timeout-ms", "-1"}, "--user-timeout-ms"},
        {"incomplete frame budget 0 ends every frame",
         {"--max-incomplete-frame-bytes", "0"},
         "--max-incomplete-frame-bytes"},
        {"plus sign taken", {"--max-peers", "+3"}, "--max-peers"},
        {"value of a flag ignored (--verbose=no turns it on)", {"--verbose=no"}, "--verbose takes no value"},
        {"value of --help ignored", {"--help=all"}, "--help takes no value"},
        {"value of --version ignored", {"--version=1"}, "--version takes no value"},
        {"unknown pacing taken as global", {"--accept-pacing", "per-address"}, "--accept-pacing: global or per-source"},
        {"pacing in another case taken", {"--accept-pacing", "Per-Source"}, "--accept-pacing"},
        {"missing pacing", {"--accept-pacing"}, "--accept-pacing needs a value"},
        {"no pending connection at all accepted", {"--max-pending", "0"}, "--max-pending"},
        {"no pending connection per source accepted", {"--max-pending-per-source", "0"}, "--max-pending-per-source"},
        {"backlog 0 accepted", {"--listen-backlog", "0"}, "--listen-backlog"},
        {"a negative rate wraps to no limit", {"--peer-rate", "-1"}, "--peer-rate"},
        {"a rate with a unit taken for bytes", {"--peer-rate", "10M"}, "--peer-rate"},
        {"a rate past a terabyte a second overflows the bucket", {"--total-rate", "1099511627777"}, "--total-rate"},
        {"a burst past 16 GiB overflows the bucket", {"--peer-burst", "17179869185"}, "--peer-burst"},
        {"a total rate past 64 bits taken", {"--total-rate", "99999999999999999999"}, "--total-rate"},
        {"backlog past what listen takes accepted", {"--listen-backlog", "65536"}, "--listen-backlog"},
        {"an IPv4 prefix past the address accepted", {"--source-prefix-v4", "33"}, "--source-prefix-v4"},
        {"an IPv6 prefix past the address accepted", {"--source-prefix-v6", "129"}, "--source-prefix-v6"},
        {"a negative prefix accepted", {"--source-prefix-v6", "-1"}, "--source-prefix-v6"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        std::string strError;
        // EXPECT is enough, since nothing is dereferenced: a mistake that gets accepted is
        // reported and the remaining rows still run.
        EXPECT_FALSE(ParseDaemonOptions(row.args, strError).has_value());
        // The text is printed on a mismatch, so a row that was refused for a different reason
        // shows which one. Without this check, a misspelt option in the table would pass as a
        // refusal.
        EXPECT_NE(strError.find(row.pszReason), std::string::npos) << strError;
    }
}

// Keeps the help text in step with the parser. The program name is handed in by the caller, so the
// test can look for it in the first line.
TEST(DaemonOptionsTest, UsageNamesEveryOptionAndTheFactoryValues)
{
    const std::string strUsage = DaemonUsage("vexa-relayd");
    // A plain substring search, so the order and layout of the usage are free. The numbers repeat
    // factory values from the first test, among them 5000 for the admission timeout and 134217728
    // for the queue: a changed default has to be changed in both lists.
    for (const char* pszPart : {"--port",
                                "--password-file",
                                "--profile",
                                "--key-input-file",
                                "--admission-timeout-ms",
                                "--accept-pause-ms",
                                "--max-peers",
                                "--max-frame-bytes",
                                "--io-timeout-ms",
                                "--max-queue-bytes",
                                "-v, --verbose",
                                "--help",
                                "--accept-pacing",
                                "per-source",
                                "--max-pending",
                                "--max-pending-per-source",
                                "--listen-backlog",
                                "128",
                                "--version",
                                "5000",
                                "10000",
                                "64",
                                "67108864",
                                "30000",
                                "134217728",
                                "1025..65535",
                                "--keepalive-idle-s",
                                "--keepalive-interval-s",
                                "--keepalive-count",
                                "--user-timeout-ms",
                                "--frame-deadline-ms",
                                "--min-frame-bytes-per-s",
                                "--max-incomplete-frame-bytes",
                                "60000",
                                "16384",
                                "268435456",
                                "--peer-rate",
                                "--peer-burst",
                                "--total-rate",
                                "BYTES/S"}) {
        SCOPED_TRACE(pszPart);
        EXPECT_NE(strUsage.find(pszPart), std::string::npos);
    }
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // "starts with" test; the same words further down give npos and fail.
    EXPECT_EQ(strUsage.rfind("Usage: vexa-relayd", 0), 0u);
}

// The usage ends with every status the daemon exits with, so that the manual page made from it
// tells a script what each one means.
TEST(DaemonOptionsTest, UsageNamesEveryExitStatus)
{
    const std::string strUsage = DaemonUsage("vexa-relayd");
    // Number and meaning stand together in one phrase, so a usage that lists all the right numbers
    // against the wrong meanings does not pass.
    for (const char* pszPart :
         {"0 after SIGTERM or SIGINT", "1 when it cannot listen", "2 for a wrong command line",
          "75 when another vexa-relayd uses the profile", "78 for a wrong environment variable"}) {
        SCOPED_TRACE(pszPart);
        EXPECT_NE(strUsage.find(pszPart), std::string::npos);
    }
}

// Gives the port in both places and the number of peers only in the environment, then checks the
// values and also the recorded source of each one.
TEST(DaemonOptionsTest, TheEnvironmentFillsWhatTheCommandLineLeaves)
{
    // The map stands in for the process environment, so the result does not depend on the machine
    // running the test. The value of VEXA_RELAYD_OPTS is an option that does not exist: if the
    // loader took it for a setting or for arguments, loading would fail.
    const std::map<std::string, std::string> environment = {
        {"VEXA_RELAYD_MAX_PEERS", "7"},       {"VEXA_RELAYD_PORT", "9100"},
        {"VEXA_RELAYD_VERBOSE", "yes"},       {"VEXA_RELAYD_LISTEN", "127.0.0.1, [::1]:9200"},
        {"VEXA_RELAYD_OPTS", "--frobnicate"}, // the unit's own variable, not a setting
    };
    // Follows the getenv convention: a null pointer means "not set", which differs from an empty
    // text. The returned pointer refers to a string inside the map, and stays valid because the
    // map is const and outlives the lambda.
    const EnvironmentLookup lookup = [&](const char* pszName) -> const char* {
        const auto found = environment.find(pszName);
        return found == environment.end() ? nullptr : found->second.c_str();
    };
    std::string strError;
    int nStatus = 0;
    const auto options = LoadDaemonOptions({"--port", "9300"}, lookup, strError, nStatus);
    ASSERT_TRUE(options.has_value()) << strError;
    EXPECT_EQ(options->m_strPort, "9300") << "the environment won over the command line";
    EXPECT_EQ(options->m_relayLimits.m_nMaxPeers, 7);
    // No log level was given by name; the verbose setting alone has to raise it to Debug. The word
    // yes counts as true here.
    EXPECT_EQ(options->m_logLevel, LogLevel::Debug) << "VEXA_RELAYD_VERBOSE=yes lost";
    ASSERT_EQ(options->m_listen.size(), 2u);
    EXPECT_EQ(options->m_listen[1].m_strHost, "::1");
    EXPECT_EQ(options->m_listen[1].m_nPort, 9200);
    // m_given is keyed by the option's long name without the dashes, also when the value came from
    // a variable: VEXA_RELAYD_MAX_PEERS is found under max-peers. A missing key makes at() throw,
    // which the test framework reports as a failure.
    EXPECT_EQ(options->m_given.at("max-peers").m_strSource, "environment VEXA_RELAYD_MAX_PEERS");
    EXPECT_EQ(options->m_given.at("port").m_strSource, "command line");
    // A setting left at its factory value has no entry, so m_given also answers whether anybody
    // set it.
    EXPECT_FALSE(options->m_given.contains("accept-pause-ms"));
}

// The exit status depends on where the mistake was made: a bad variable gives kExitConfig, a bad
// argument gives kExitUsage, so a script can tell the two apart.
TEST(DaemonOptionsTest, MistakesOfTheEnvironmentAreConfigurationErrors)
{
    const EnvironmentLookup lookup = [](const char* pszName) -> const char* {
        // The name is wrapped in a std::string because == on two char pointers would compare
        // addresses, not text. Both possible results outlive the call: a string literal or null.
        return std::string(pszName) == "VEXA_RELAYD_VERBOSE" ? "maybe" : nullptr;
    };
    std::string strError;
    int nStatus = 0;
    EXPECT_FALSE(LoadDaemonOptions({}, lookup, strError, nStatus).has_value());
    EXPECT_EQ(nStatus, kExitConfig);
    // The message is built from the source, the setting, the reason and the rejected value, so the
    // operator learns which variable to correct.
    EXPECT_NE(strError.find("environment VEXA_RELAYD_VERBOSE: verbose: not true or false: maybe"), std::string::npos)
        << strError;
    // The lookup still holds the bad VEXA_RELAYD_VERBOSE, so both places are wrong now, and the
    // command line's mistake decides the status. nStatus still has kExitConfig from the first call
    // and must be overwritten.
    EXPECT_FALSE(LoadDaemonOptions({"--bogus"}, lookup, strError, nStatus).has_value());
    EXPECT_EQ(nStatus, kExitUsage) << "a command-line mistake is a usage error";
}

// The configuration file refuses a name it does not know; the environment cannot refuse (it holds
// what others set too), but a misspelt variable of ours is worth a warning.
TEST(DaemonOptionsTest, UnknownVariablesOfOursAreNamed)
{
    // Laid out like environ, as NAME=value entries ended by a null pointer. Around the real
    // misspelling stand the edge cases: a name with nothing after the prefix, an entry without =,
    // the prefix not at the start, and a known name in lower case. OPTS and CONFIG are known
    // although they are not ordinary settings of the table.
    const char* environment[] = {
        "VEXA_RELAYD_MAX_PEERS=7",
        "VEXA_RELAYD_MAX_PEER=7",
        "VEXA_RELAYD_OPTS=--port 9000",
        "VEXA_RELAYD_CONFIG=x.conf",
        "HOME=/root",
        "VEXA_RELAYD_=1",
        "VEXA_RELAYD_PORT",
        "XVEXA_RELAYD_PORTS=1",
        "VEXA_RELAYD_port=1",
        nullptr,
    };
    // Only names come back, without their values and in the order of the environment.
    // VEXA_RELAYD_port is among them because the comparison is case-sensitive.
    EXPECT_EQ(UnknownEnvironmentVariables(environment),
              (std::vector<std::string>{"VEXA_RELAYD_MAX_PEER", "VEXA_RELAYD_", "VEXA_RELAYD_port"}));
    // A null array counts as an empty environment and is not read.
    EXPECT_TRUE(UnknownEnvironmentVariables(nullptr).empty());
}

// Has three parts: valid cluster options, mistakes on the command line, and one mistake from the
// environment. It goes through LoadDaemonOptions because the exit status matters here as well as
// the error text.
TEST(DaemonOptionsTest, TheClusterOptionsReachTheirSettingsAndNeedTheSecret)
{
    // The smallest complete cluster set-up: servers and the secret file. Naming the file is enough
    // for loading to succeed. The list has two servers, one of them IPv6 in brackets, and is
    // expected back unchanged as one text.
    const Args base = {"--cluster", "nats://10.0.0.1:4222, tls://[::1]:4223", "--cluster-secret-file", "s"};
    struct Row {
        const char* pszFault;
        Args args;
        std::function<bool(const DaemonOptions&)> check;
    };
    // Rows with empty arguments check the base alone: the server text and the factory lease of
    // 10000 ms. The three TLS files, and the user with its password file, are given together and
    // with different values, so a mix-up between them shows.
    const Row rows[] = {
        {"--cluster lost",
         {},
         [](auto& o) { return o.m_cluster.m_strServers == "nats://10.0.0.1:4222, tls://[::1]:4223"; }},
        {"--node-name lost",
         {"--node-name", "relay-2.example"},
         [](auto& o) { return o.m_cluster.m_strNodeName == "relay-2.example"; }},
        {"--cluster-lease-ms lost",
         {"--cluster-lease-ms", "1000"},
         [](auto& o) { return o.m_cluster.m_nLeaseMs == 1000; }},
        {"the lease's factory value changed", {}, [](auto& o) { return o.m_cluster.m_nLeaseMs == 10000; }},
        {"--cluster-claim-timeout-ms lost",
         {"--cluster-claim-timeout-ms", "700"},
         [](auto& o) { return o.m_relayLimits.m_nClaimTimeoutMs == 700; }},
        {"--cluster-listen lost",
         {"--cluster-listen", "[::]:0"},
         [](auto& o) { return o.m_cluster.m_strListen == "[::]:0"; }},
        {"--cluster-advertise lost",
         {"--cluster-advertise", "relay2:7000"},
         [](auto& o) { return o.m_cluster.m_strAdvertise == "relay2:7000"; }},
        {"NATS TLS lost",
         {"--cluster-tls-cert", "c", "--cluster-tls-key", "k", "--cluster-tls-ca", "ca"},
         [](auto& o) {
             return o.m_cluster.m_strTlsCert == "c" && o.m_cluster.m_strTlsKey == "k" && o.m_cluster.m_strTlsCa == "ca";
         }},
        {"NATS user lost",
         {"--cluster-user", "u", "--cluster-password-file", "p"},
         [](auto& o) { return o.m_cluster.m_strUser == "u" && o.m_cluster.m_strPasswordFile == "p"; }},
    };
    // An environment with nothing set, so variables of the machine running the test cannot fill in
    // or break a setting.
    const EnvironmentLookup none = [](const char*) -> const char* { return nullptr; };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        Args args = base;
        // The row's options go after a fresh copy of the base, so a row tests its own option
        // without stumbling over the missing secret, and nothing carries over to the next row.
        args.insert(args.end(), row.args.begin(), row.args.end());
        std::string strError;
        int nStatus = 0;
        const auto options = LoadDaemonOptions(args, none, strError, nStatus);
        ASSERT_TRUE(options.has_value()) << strError;
        EXPECT_TRUE(row.check(*options));
    }

    struct Mistake {
        const char* pszFault;
        Args args;
        const char* pszReason;
        int nStatus;
    };
    const Mistake mistakes[] = {
        {"a cluster without a secret",
         {"--cluster", "nats://h:4222"},
         "--cluster needs --cluster-secret-file",
         kExitUsage},
        {"not a NATS address", {"--cluster", "http://h:4222"}, "not nats://HOST:PORT", kExitUsage},
        {"credentials in the URL, shown by --print-config",
         {"--cluster", "nats://u:p@h:4222"},
         "not nats://HOST:PORT",
         kExitUsage},
        {"no port", {"--cluster", "nats://h"}, "not nats://HOST:PORT", kExitUsage},
        {"no server at all", {"--cluster", ","}, "needs a NATS server", kExitUsage},
        {"a node name with a blank", {"--node-name", "a b"}, "--node-name", kExitUsage},
        {"a lease too short to renew", {"--cluster-lease-ms", "10"}, "--cluster-lease-ms", kExitUsage},
        {"advertising port 0", {"--cluster-advertise", "h:0"}, "--cluster-advertise", kExitUsage},
        {"a certificate without its key",
         {"--cluster", "nats://h:4222", "--cluster-secret-file", "s", "--cluster-tls-cert", "c"},
         "--cluster-tls-key",
         kExitUsage},
    };
    for (const Mistake& row : mistakes) {
        SCOPED_TRACE(row.pszFault);
        std::string strError;
        int nStatus = 0;
        EXPECT_FALSE(LoadDaemonOptions(row.args, none, strError, nStatus).has_value());
        EXPECT_NE(strError.find(row.pszReason), std::string::npos) << strError;
        // The status is checked besides the text; nStatus starts at 0, so a refusal that forgets
        // to set it fails here.
        EXPECT_EQ(nStatus, row.nStatus);
    }
    // From the environment the same mistake is one of configuration.
    const EnvironmentLookup cluster = [](const char* pszName) -> const char* {
        // The same address as in the first mistake, again without a secret, but now from a
        // variable. What is missing is identical; only the source of --cluster differs, and that
        // alone turns the status from kExitUsage into kExitConfig.
        return std::string(pszName) == "VEXA_RELAYD_CLUSTER" ? "nats://h:4222" : nullptr;
    };
    std::string strError;
    int nStatus = 0;
    EXPECT_FALSE(LoadDaemonOptions({}, cluster, strError, nStatus).has_value());
    EXPECT_EQ(nStatus, kExitConfig);
}
