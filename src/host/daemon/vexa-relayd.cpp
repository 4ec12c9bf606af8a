// vexa-relayd: the relay without a window. Reads its settings (command line, environment,
// configuration file, profile), starts listening at once and logs on standard error; SIGTERM or
// SIGINT stops it, SIGHUP reads the configuration again.

#include "cli/CommandLine.h"
#include "host/RelayController.h"
#include "host/StartUp.h"
#include "host/admin/AccessListFiles.h"
#include "host/admin/AdminEndpoint.h"
#include "host/daemon/DaemonCluster.h"
#include "host/daemon/DaemonLog.h"
#include "host/daemon/DaemonOptions.h"
#include "host/daemon/SignalWatcher.h"
#include "host/daemon/StdoutConsole.h"
#include "host/daemon/SystemdNotify.h"
#include "net/DescriptorLimit.h"
#include "settings/DefaultPassword.h"
#include "settings/ProfileFile.h"
#include "support/FirstLine.h"
#include "wire/Cipher.h"
#include "wire/DebugTrace.h"

#include <QCoreApplication>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitListenFailed = 1;
// Another daemon holds the profile (EX_TEMPFAIL): it may be free on a later try.
constexpr int kExitProfileInUse = 75;

const char* Environment(const char* pszName)
{
    return std::getenv(pszName);
}

// A profile that exists but cannot be read would otherwise load as empty and be overwritten with
// the first presence record, losing the saved port and password.
bool CheckProfileReadable(const std::string& strPath, std::string& strError)
{
    struct stat status {};
    if (stat(strPath.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return true; // made by the first write
        strError = "cannot use the profile " + strPath + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        strError = "the profile " + strPath + " is a directory";
        return false;
    }
    const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        strError = "cannot read the profile " + strPath + ": " + std::strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

// The profile is replaced as a whole on every write (a new file renamed over it), so a lock on the
// profile itself would be lost at the first write; the lock lives in a file beside it. Held until
// the process ends.
bool LockProfile(const std::string& strPath, std::string& strError, bool& bInUse)
{
    const std::string strLock = strPath + ".lock";
    const int fd = open(strLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        strError = "cannot open the profile's lock " + strLock + ": " + std::strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        bInUse = errno == EWOULDBLOCK;
        strError = bInUse ? "the profile " + strPath + " is in use by another vexa-relayd (" + strLock + " is locked)"
                          : "cannot lock " + strLock + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    return true;
}
// How soon an edited allow or deny file takes effect without a SIGHUP.
constexpr int kAccessListCheckMs = 1000;

} // namespace

int main(int argc, char** argv)
{
    // A peer that vanishes while we write to it must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string strProgram = argc > 0 ? argv[0] : "vexa-relayd";
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::string strError;
    int nExitStatus = 0;
    auto options = LoadDaemonOptions(args, Environment, strError, nExitStatus);
    if (!options) {
        std::fprintf(stderr, "%s: %s\n", strProgram.c_str(), strError.c_str());
        if (nExitStatus == kExitUsage)
            std::fprintf(stderr, "%s\n", kRunWithHelp);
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
    CDaemonLog log(stderr, CDaemonLog::StyleFor(stderr, std::getenv("JOURNAL_STREAM")), options->m_logLevel);
    for (const std::string& strName : UnknownEnvironmentVariables(environ))
        log.Write(LogLevel::Warn, "the environment variable " + strName + " names no setting and is ignored");
    auto configError = [&](const std::string& strText) {
        log.Write(LogLevel::Error, strText);
        return kExitConfig;
    };

    // Every peer holds a descriptor; the usual soft limit of 1024 is far below what the hard limit
    // allows.
    const DescriptorLimit descriptors = RaiseDescriptorLimit();
    if (!descriptors.m_strError.empty())
        log.Write(LogLevel::Warn, descriptors.m_strError);
    const uint64_t nPeers = static_cast<uint64_t>(options->m_relayLimits.m_nMaxPeers);
    if (descriptors.m_nSoft > 0 && nPeers + kDescriptorsBesidesPeers > descriptors.m_nSoft) {
        log.Write(LogLevel::Warn, "--max-peers " + std::to_string(nPeers) + " needs about " +
                                      std::to_string(nPeers + kDescriptorsBesidesPeers) +
                                      " open descriptors, but only " + std::to_string(descriptors.m_nSoft) +
                                      " are allowed (RLIMIT_NOFILE); connections past that wait in the backlog");
    }

    QCoreApplication app(argc, argv);
    int64_t nFirstConnection = 0;
    {
        // The start-up trace names the first connection number; here it is a line of the log like
        // every other, at debug level (the summary after listening says what an operator needs).
        const DebugTraceSink previous = SetDebugTraceSink([&log](std::string_view strText) {
            while (!strText.empty() && strText.back() == '\n')
                strText.remove_suffix(1);
            log.Write(LogLevel::Debug, strText);
        });
        nFirstConnection = SeedConnectionCounter();
        SetDebugTraceSink(previous);
    }
    KeepFrameMemoryInHeap(options->m_relayLimits.m_nMaxFrameBytes);

    if (options->m_strKeyInputFile) {
        const auto strKeyInput = ReadFirstLine(*options->m_strKeyInputFile);
        if (!strKeyInput)
            return configError("cannot read the key input file " + *options->m_strKeyInputFile);
        SetCurrentKeyInput(*strKeyInput);
    }
    std::optional<std::string> strPassword;
    if (options->m_strPasswordFile) {
        strPassword = ReadFirstLine(*options->m_strPasswordFile);
        if (!strPassword)
            return configError("cannot read the password file " + *options->m_strPasswordFile + ": " +
                               std::strerror(errno));
        // An empty first line would otherwise mean "no password given" and let the profile's or the
        // factory password in unnoticed.
        if (strPassword->empty())
            return configError("the password file " + *options->m_strPasswordFile + " is empty");
    }

    ControllerSettings settings;
    settings.m_strProfilePath = options->m_strProfile.value_or(ProfilePathForThisProgram(strProgram));
    settings.m_relayLimits = options->m_relayLimits;
    settings.m_netLimits = options->m_netLimits;
    settings.m_bSaveConnectionSettings = options->m_bSaveSettings;
    settings.m_listenAddresses = options->m_listen;
    settings.m_nFirstConnection = nFirstConnection;
    if (!CheckProfileReadable(settings.m_strProfilePath, strError))
        return configError(strError);

    const std::string strProfilePort = CProfileFile(settings.m_strProfilePath).GetString("Connection", "Port");
    const std::string strProfilePassword = CProfileFile(settings.m_strProfilePath).GetString("Connection", "Pwd");
    std::string strPasswordSource = "factory";
    if (options->m_strPasswordFile)
        strPasswordSource = *options->m_strPasswordFile + " (" + options->m_given.at("password-file").m_strSource + ")";
    else if (!strProfilePassword.empty())
        strPasswordSource = "profile " + settings.m_strProfilePath;

    // Read before listening: a list that does not parse is the operator's mistake to fix, not a
    // reason to let everyone in.
    CAcceptPolicy acceptPolicy(options->m_nMaxPerAddress, options->m_netLimits.m_sourcePrefix);
    CAccessListFiles accessLists(acceptPolicy, options->m_strAllowFile, options->m_strDenyFile);
    if (!accessLists.Load(strError))
        return configError(strError);
    if (options->m_strProxyProtocolFrom)
        acceptPolicy.SetProxyFrom(ParseProxyProtocolFrom(*options->m_strProxyProtocolFrom, strError),
                                  options->m_nProxyHeaderTimeoutMs);

    CStdoutConsole console;
    std::optional<CDaemonCluster> cluster; // outlives the controller, whose Stop gives the claims back
    CRelayController controller(console, settings);
    controller.SetActivityLog([&log](const std::string& strLine) { log.Write(LogLevel::Info, strLine); });
    controller.SetAcceptPolicy(&acceptPolicy,
                               [&log](const std::string& strLine) { log.Write(LogLevel::Info, strLine); });
    if (options->m_strAllowFile || options->m_strDenyFile)
        accessLists.Watch(kAccessListCheckMs, [&log](bool bProblem, const std::string& strLine) {
            log.Write(bProblem ? LogLevel::Warn : LogLevel::Info, strLine);
        });
    controller.Initialise();
    if (options->m_strPort)
        console.SetPortText(*options->m_strPort);
    if (strPassword)
        console.SetPasswordText(*strPassword);

    if (options->m_bPrintConfig) {
        const std::string strPort = options->m_strPort.value_or(std::to_string(controller.Port()));
        const std::string strPortSource = strProfilePort.empty() ? "factory" : "profile " + settings.m_strProfilePath;
        DaemonOptions shown = *options;
        shown.m_strProfile = settings.m_strProfilePath; // the one in effect, also when not given
        std::fputs(PrintableConfig(shown, strPort, strPortSource, strPasswordSource).c_str(), stdout);
        return 0;
    }

    bool bInUse = false;
    if (!LockProfile(settings.m_strProfilePath, strError, bInUse)) {
        log.Write(LogLevel::Error, strError);
        return bInUse ? kExitProfileInUse : kExitConfig;
    }

    CSystemdNotifier notifier;
    // Watching for the signals before the listening line goes out: whoever waits for that line may
    // signal at once, and the default action would end the process without Stop.
    CSignalWatcher signalWatcher;
    // After the watcher: the threads NATS starts then inherit its blocked signals.
    if (options->m_cluster.m_strServers) {
        if (const int nStatus = cluster.emplace(controller, log).Start(options->m_cluster); nStatus != 0)
            return nStatus;
    }
    // A stop drains: no new connections, then the frames already queued get --drain-ms to go out
    // before every connection ends. A second signal ends them at once.
    bool bStopping = false;
    QTimer drainTick;
    std::chrono::steady_clock::time_point drainDeadline;
    auto finishStop = [&] {
        drainTick.stop();
        controller.Stop();
        if (cluster)
            cluster->Leave();
        app.quit();
    };
    QObject::connect(&drainTick, &QTimer::timeout, &app, [&] {
        if (controller.QueuedBytes() == 0 || std::chrono::steady_clock::now() >= drainDeadline)
            finishStop();
    });
    QObject::connect(&signalWatcher, &CSignalWatcher::terminationRequested, &app, [&](int nSignal) {
        if (bStopping) {
            log.Write(LogLevel::Info, std::string("stopping at once on a second SIG") + sigabbrev_np(nSignal));
            finishStop();
            return;
        }
        bStopping = true;
        notifier.Stopping();
        controller.StopAccepting();
        const size_t nQueued = controller.QueuedBytes();
        log.Write(LogLevel::Info, std::string("stopping on SIG") + sigabbrev_np(nSignal) + ": no new connections; " +
                                      std::to_string(nQueued) + " queued bytes get up to " +
                                      std::to_string(options->m_nDrainMs) + " ms to go out");
        if (nQueued == 0) {
            finishStop();
            return;
        }
        drainDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options->m_nDrainMs);
        drainTick.start(20); // a stop is rare; polling the queues is simpler than a signal per peer
    });
    QObject::connect(&signalWatcher, &CSignalWatcher::reloadRequested, &app, [&] {
        notifier.Reloading();
        accessLists.Reload(true);
        std::string strReloadError;
        int nReloadStatus = 0;
        const auto reloaded = LoadDaemonOptions(args, Environment, strReloadError, nReloadStatus);
        if (reloaded) {
            log.SetLevel(reloaded->m_logLevel);
            log.Write(LogLevel::Info,
                      std::string("configuration read again; log level ") + LogLevelName(reloaded->m_logLevel));
        } else {
            log.Write(LogLevel::Error, "configuration not read again, the old one stays: " + strReloadError);
        }
        notifier.Ready("listening on port " + std::to_string(controller.ListeningPort()));
    });

    // Apart from the relay's port, so a probe never takes the relay's accept slot.
    std::optional<CAdminEndpoint> admin;
    if (options->m_strAdminListen) {
        admin.emplace(controller, &acceptPolicy, VEXA_VERSION);
        if (cluster)
            admin->SetClusterStatus([&cluster] { return cluster->Status(); });
        if (!admin->Listen(*options->m_strAdminListen, strError)) {
            log.Write(LogLevel::Error,
                      "cannot serve the admin endpoint on " + *options->m_strAdminListen + ": " + strError);
            return kExitListenFailed;
        }
    }

    switch (controller.Start(strError)) {
    case CRelayController::StartResult::FieldsRejected:
        // The field check has said why; a port from the environment or a file is configuration.
        if (options->m_given.count("port") > 0 && options->m_given.at("port").m_strSource != "command line")
            return kExitConfig;
        return kExitUsage;
    case CRelayController::StartResult::ListenFailed:
        log.Write(LogLevel::Error, "cannot listen on port " + std::to_string(controller.Port()) + ": " + strError);
        return kExitListenFailed;
    case CRelayController::StartResult::Started:
        break;
    }
    // Scripts wait for this line rather than probing the port: a probing connection would be
    // accepted and pause accepting.
    std::printf("listening on port %u\n", static_cast<unsigned>(controller.ListeningPort()));
    // After the listening line, which scripts and tests read first.
    if (admin && admin->Port() != 0)
        std::printf("admin endpoint on port %u\n", static_cast<unsigned>(admin->Port()));
    else if (admin)
        std::printf("admin endpoint on %s\n", options->m_strAdminListen->c_str());
    std::fflush(stdout);

    const unsigned nPort = controller.ListeningPort();
    std::string strAddresses;
    for (const std::string& strAddress : controller.ListeningAddresses())
        strAddresses += (strAddresses.empty() ? "" : ", ") + strAddress;
    log.Write(LogLevel::Info, std::string("vexa-relayd ") + VEXA_VERSION + " listening on " + strAddresses +
                                  "; profile " + settings.m_strProfilePath + "; password from " + strPasswordSource +
                                  "; log level " + LogLevelName(log.Level()));
    // Also when a file or the profile holds it: the operator who gave it may not know it is that one.
    if (controller.Password() == DefaultPassword())
        log.Write(LogLevel::Warn, "the factory password is in use" +
                                      (strPasswordSource == "factory" ? std::string() : ", from " + strPasswordSource) +
                                      ": anyone who knows it can log in; give another one with --password-file");
    notifier.Ready("listening on port " + std::to_string(nPort));
    return app.exec();
}
