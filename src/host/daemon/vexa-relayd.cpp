// vexa-relayd: the relay without a window. Reads its settings (command line, environment,
// configuration file, profile), starts listening at once and logs on standard error; SIGTERM or
// SIGINT stops it, SIGHUP reads the configuration again.

#include "cli/CommandLine.h"
#include "host/FieldChecks.h"
#include "host/StartUp.h"
#include "host/admin/AccessListFiles.h"
#include "host/daemon/DaemonLog.h"
#include "host/daemon/DaemonOptions.h"
#include "host/daemon/DaemonSources.h"
#include "host/daemon/RelayDaemon.h"
#include "net/AcceptPolicy.h"
#include "support/FirstLine.h"

#include <QCoreApplication>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char* Environment(const char* pszName)
{
    return std::getenv(pszName);
}

// What the daemon says before its log runs: under the journal also with a priority, each line.
void SayEarly(const CDaemonLog& log, LogLevel level, const std::string& strProgram, const std::string& strText)
{
    std::istringstream lines(strText);
    std::string strLine;
    while (std::getline(lines, strLine))
        log.WriteBare(level, strProgram + ": " + strLine);
}

// An access list, read as the daemon reads it at start; a mistake names the file and the line.
void CheckAccessList(const std::optional<std::string>& strAllow, const std::optional<std::string>& strDeny,
                     std::vector<std::string>& mistakes)
{
    if (!strAllow && !strDeny)
        return;
    CAcceptPolicy scratch;
    CAccessListFiles files(scratch, strAllow, strDeny);
    std::string strError;
    if (!files.Load(strError))
        mistakes.push_back(strError);
}

// --check-config: every source read in full, every mistake named; 0 only when there is none.
int CheckConfig(const std::string& strProgram, const std::vector<std::string>& args, const CDaemonLog& log)
{
    int nStatus = 0;
    std::optional<DaemonOptions> options(std::in_place);
    std::vector<std::string> mistakes = CheckDaemonOptions(args, Environment, *options, nStatus);
    std::vector<std::string> warnings;
    {
        const ProfileConnection profile =
            ReadProfileConnection(options->m_strProfile.value_or(ProfilePathForThisProgram(strProgram)));
        if (!profile.m_strError.empty())
            mistakes.push_back(profile.m_strError);
        if (const PortChoice port = ResolvePort(*options, profile); !port.m_strError.empty())
            mistakes.push_back(port.m_strError);
        const PasswordChoice password = ResolvePassword(*options, profile);
        if (!password.m_strError.empty())
            mistakes.push_back(password.m_strError);
        else if (password.m_strPassword && CheckPassword(*password.m_strPassword))
            mistakes.push_back("the password in " + *options->m_strPasswordFile + " is longer than " +
                               std::to_string(kMaxPasswordLength) + " characters");
        warnings = password.m_warnings;
        if (options->m_strKeyInputFile && !ReadFirstLine(*options->m_strKeyInputFile))
            mistakes.push_back("cannot read the key input file " + *options->m_strKeyInputFile);
        CheckAccessList(options->m_strAllowFile, std::nullopt, mistakes);
        CheckAccessList(std::nullopt, options->m_strDenyFile, mistakes);
    }
    for (const std::string& strWarning : warnings)
        SayEarly(log, LogLevel::Warn, strProgram, "warning: " + strWarning);
    for (const std::string& strMistake : mistakes)
        SayEarly(log, LogLevel::Error, strProgram, strMistake);
    if (!mistakes.empty())
        return nStatus == kExitUsage ? kExitUsage : kExitConfig;
    std::printf("configuration ok\n");
    return 0;
}

// --print-config: the settings in effect as a configuration file, without starting anything.
int PrintConfig(const std::string& strProgram, const DaemonOptions& options, const CDaemonLog& log)
{
    DaemonOptions shown = options;
    shown.m_strProfile = options.m_strProfile.value_or(ProfilePathForThisProgram(strProgram));
    const ProfileConnection profile = ReadProfileConnection(*shown.m_strProfile);
    if (!profile.m_strError.empty()) {
        SayEarly(log, LogLevel::Error, strProgram, profile.m_strError);
        return kExitConfig;
    }
    const PortChoice port = ResolvePort(options, profile);
    if (!port.m_strError.empty()) {
        SayEarly(log, LogLevel::Error, strProgram, port.m_strError);
        return kExitConfig;
    }
    // The password itself is never read here: only where it would come from.
    DaemonOptions withoutFile = options;
    withoutFile.m_strPasswordFile.reset();
    const std::string strPasswordSource =
        options.m_strPasswordFile ? std::string() : ResolvePassword(withoutFile, profile).m_strSource;
    std::fputs(PrintableConfig(shown, std::to_string(port.m_nPort), port.m_strSource, strPasswordSource).c_str(),
               stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A peer that vanishes while we write to it must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string strProgram = argc > 0 ? argv[0] : "vexa-relayd";
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const CDaemonLog::Style style = CDaemonLog::StyleFor(stderr, std::getenv("JOURNAL_STREAM"));
    const CDaemonLog early(stderr, style, LogLevel::Debug);
    std::string strError;
    int nExitStatus = 0;
    auto options = LoadDaemonOptions(args, Environment, strError, nExitStatus);
    if (!options && std::find(args.begin(), args.end(), "--check-config") != args.end())
        return CheckConfig(strProgram, args, early);
    if (!options) {
        SayEarly(early, LogLevel::Error, strProgram, strError);
        if (nExitStatus == kExitUsage)
            early.WriteBare(LogLevel::Error, kRunWithHelp);
        return nExitStatus;
    }
    if (options->m_bHelp) {
        std::fputs(DaemonUsage(strProgram).c_str(), stdout);
        return 0;
    }
    if (options->m_bVersion) {
        std::printf("vexa-relayd %s\n", VEXA_VERSION);
        return 0;
    }
    if (options->m_bCheckConfig)
        return CheckConfig(strProgram, args, early);
    if (options->m_bPrintConfig)
        return PrintConfig(strProgram, *options, early);

    CDaemonLog log(stderr, style, options->m_logLevel);
    for (const std::string& strName : UnknownEnvironmentVariables(environ))
        log.Write(LogLevel::Warn, "the environment variable " + strName + " names no setting and is ignored");
    QCoreApplication app(argc, argv);
    CRelayDaemon daemon(strProgram, args, Environment, std::move(*options), log);
    if (const int nStatus = daemon.Start(); nStatus != 0)
        return nStatus;
    return app.exec();
}
