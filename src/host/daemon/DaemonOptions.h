#pragma once
// The daemon's settings and where each one comes from. Every setting is an option of the command
// line (--name), an environment variable (VEXA_RELAYD_NAME, dashes as underscores) and a line of
// the configuration file (name = value); the first of these that gives it wins, then the profile
// (port, password), then the factory value.

#include "host/daemon/ConfigLines.h"
#include "host/daemon/DaemonLog.h"
#include "net/AccessList.h"
#include "net/ListenSet.h"
#include "net/NetLimits.h"
#include "relay/RelayLimits.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Where a setting came from, highest first. A mistake in a value from the command line is a usage
// error; from any other source it is a configuration error.
enum class SettingSource { CommandLine, Environment, ConfigFile, Profile, Factory };

struct DaemonOptions {
    std::optional<std::string> m_strPort;         // overrides the profile's port for this run
    std::optional<std::string> m_strPasswordFile; // the password is the file's first line
    std::optional<std::string> m_strProfile;      // instead of ./<executable>.INI
    std::optional<std::string> m_strKeyInputFile; // the wire key input, instead of the built-in one
    std::optional<std::string> m_strConfigFile;   // key = value lines, below the environment
    std::vector<ListenAddress> m_listen;          // none: every IPv4 address on the port
    std::vector<std::string> m_listenTexts;       // as given, for --print-config
    // Who may connect, decided at accept.
    std::optional<std::string> m_strAllowFile;
    std::optional<std::string> m_strDenyFile;
    int m_nMaxPerAddress = 0; // 0: no limit
    // Addresses and ranges (a load balancer's) whose connections begin with a PROXY header.
    std::optional<std::string> m_strProxyProtocolFrom;
    int m_nProxyHeaderTimeoutMs = 3000;
    std::optional<std::string> m_strAdminListen; // ADDR:PORT or unix:PATH; none: no admin endpoint
    RelayLimits m_relayLimits;
    // One node of a cluster: the relay shares its name space with the other nodes through NATS.
    // None of these matters without m_strCluster.
    struct Cluster {
        std::optional<std::string> m_strServers;    // "nats://HOST:PORT[,nats://...]"; none: no cluster
        std::optional<std::string> m_strNodeName;   // none: the host name
        std::optional<std::string> m_strSecretFile; // what node links prove to each other
        int m_nLeaseMs = 10000;
        std::optional<std::string> m_strListen;    // node links; none: every address, an ephemeral port
        std::optional<std::string> m_strAdvertise; // none: the NATS connection's local address, that port
        // For a NATS server that asks for them.
        std::optional<std::string> m_strCredsFile;
        std::optional<std::string> m_strUser;
        std::optional<std::string> m_strPasswordFile;
        std::optional<std::string> m_strTokenFile;
        std::optional<std::string> m_strTlsCa;
        std::optional<std::string> m_strTlsCert;
        std::optional<std::string> m_strTlsKey;
    } m_cluster;
    NetLimits m_netLimits;
    LogLevel m_logLevel = LogLevel::Info;
    int m_nDrainMs = 3000;        // on SIGTERM, how long queued frames may take to go out
    bool m_bVerbose = false;      // -v: the log level debug
    bool m_bSaveSettings = false; // store the Connection section at Start, as the window does
    bool m_bPrintConfig = false;
    bool m_bCheckConfig = false;
    bool m_bHelp = false;
    bool m_bVersion = false;

    // For each setting given by a source: its value as given, and the source ("command line",
    // "environment VEXA_RELAYD_PORT", "config file F line 3"). Settings no source gave are absent.
    struct Given {
        std::string m_strValue;
        std::string m_strSource;
        SettingSource m_source = SettingSource::Factory;
    };
    std::map<std::string, Given> m_given;
};

// What a mistake is: one of the command line (exit status 2) or of the environment or the
// configuration file (exit status 78, EX_CONFIG).
inline constexpr int kExitUsage = 2;
inline constexpr int kExitConfig = 78;
inline int ExitStatusFor(SettingSource source)
{
    return source == SettingSource::CommandLine ? kExitUsage : kExitConfig;
}

// The command line alone. On a mistake returns nothing and says why in strError.
std::optional<DaemonOptions> ParseDaemonOptions(const std::vector<std::string>& args, std::string& strError);

// The command line, then the environment, then the configuration file (--config FILE, or
// VEXA_RELAYD_CONFIG). On a mistake returns nothing, says why in strError and sets nExitStatus.
using EnvironmentLookup = std::function<const char*(const char*)>;
std::optional<DaemonOptions> LoadDaemonOptions(const std::vector<std::string>& args,
                                               const EnvironmentLookup& environment, std::string& strError,
                                               int& nExitStatus);

// Every source read in full, for --check-config: each mistake of the environment and of the
// configuration file (with its line), also in values a higher source overrides, after the first
// mistake of the command line if it has one. Empty when all of it is well. read holds what could
// be read, for the checks of the files it names; nExitStatus the status for the first mistake.
std::vector<std::string> CheckDaemonOptions(const std::vector<std::string>& args, const EnvironmentLookup& environment,
                                            DaemonOptions& read, int& nExitStatus);

// The VEXA_RELAYD_ variables among the environment's NAME=VALUE entries that name no setting (nor
// VEXA_RELAYD_CONFIG, nor VEXA_RELAYD_OPTS, which the service unit adds to the command line): a
// misspelt one would otherwise be ignored without a word, where the configuration file refuses it.
std::vector<std::string> UnknownEnvironmentVariables(const char* const* ppszEnvironment);

// One "name = value  # source" line per setting, in the order of --help, for --print-config: the
// output reads back as a configuration file with the same settings. A setting without a value of
// its own (no admin endpoint, the built-in key) is a comment line that names it. strPortSource and
// strPasswordSource describe what the profile gave.
std::string PrintableConfig(const DaemonOptions& options, const std::string& strPort, const std::string& strPortSource,
                            const std::string& strPasswordSource);

// The settings the configuration file names, by the names of the daemon's table (ReadConfigEntries): the lines of a
// file's text as name and value, or the mistakes of the lines that are neither (unknown names,
// lines without "="), each with strPath and its line.
std::vector<ConfigEntry> ParseConfigText(std::string_view strText, const std::string& strPath,
                                         std::vector<std::string>& mistakes);

std::string DaemonUsage(const std::string& strProgram);

// The settings whose values differ between two readings, by name, in the order of --help.
std::vector<std::string> ChangedSettings(const DaemonOptions& before, const DaemonOptions& after);
// A setting's value as --print-config shows it.
std::string ShownSetting(const DaemonOptions& options, const std::string& strName);
// --proxy-protocol-from's list: addresses and CIDR ranges separated by commas. Nothing if an
// entry is empty or not an address or range; strError then says which.
std::shared_ptr<const CAccessList> ParseProxyProtocolFrom(const std::string& strText, std::string& strError);
