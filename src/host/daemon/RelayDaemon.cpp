#include "host/daemon/RelayDaemon.h"

#include "host/FieldChecks.h"
#include "host/StartUp.h"
#include "host/admin/AdminAddress.h"
#include "net/DescriptorLimit.h"
#include "settings/DefaultPassword.h"
#include "support/FirstLine.h"
#include "wire/Cipher.h"
#include "wire/DebugTrace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

constexpr int kExitListenFailed = 1;
// Another daemon holds the profile (EX_TEMPFAIL): it may be free on a later try.
constexpr int kExitProfileInUse = 75;
// How soon an edited allow or deny file takes effect without a SIGHUP.
constexpr int kAccessListCheckMs = 1000;
// A stop is rare; polling the queues is simpler than a signal per peer.
constexpr int kDrainPollMs = 20;

// What a reload applies while the relay runs; every other setting waits for a restart.
const std::set<std::string>& LiveSettings()
{
    // One a line, so the list reads as it grows.
    static const std::set<std::string> live = {
        "log-level",
        "verbose",
        "admission-timeout-ms",
        "accept-pause-ms",
        "max-peers",
        "max-pending",
        "max-pending-per-source",
        "max-queue-bytes",
        "keepalive-idle-s",
        "keepalive-interval-s",
        "keepalive-count",
        "user-timeout-ms",
        "io-timeout-ms",
        "frame-deadline-ms",
        "min-frame-bytes-per-s",
    };
    return live;
}

} // namespace

CRelayDaemon::CRelayDaemon(std::string strProgram, std::vector<std::string> args, EnvironmentLookup environment,
                           DaemonOptions options, CDaemonLog& log)
    : m_strProgram(std::move(strProgram)),
      m_args(std::move(args)),
      m_environment(std::move(environment)),
      m_options(std::move(options)),
      m_log(log),
      m_acceptPolicy(m_options.m_nMaxPerAddress, m_options.m_netLimits.m_sourcePrefix),
      m_accessLists(m_acceptPolicy, m_options.m_strAllowFile, m_options.m_strDenyFile)
{
    QObject::connect(&m_signals, &CSignalWatcher::terminationRequested, [this](int nSignal) { Terminate(nSignal); });
    QObject::connect(&m_signals, &CSignalWatcher::reloadRequested, [this] { Reload(); });
    QObject::connect(&m_drainTick, &QTimer::timeout, [this] {
        if (m_pController->QueuedBytes() == 0 || std::chrono::steady_clock::now() >= m_drainDeadline)
            FinishStop();
    });
}

CRelayDaemon::~CRelayDaemon() = default;

int CRelayDaemon::Fail(int nStatus, const std::string& strText)
{
    m_log.Write(LogLevel::Error, strText);
    return nStatus;
}

int CRelayDaemon::Start()
{
    // Every peer holds a descriptor; the usual soft limit of 1024 is far below what the hard limit
    // allows.
    const DescriptorLimit descriptors = RaiseDescriptorLimit();
    if (!descriptors.m_strError.empty())
        m_log.Write(LogLevel::Warn, descriptors.m_strError);
    const uint64_t nPeers = static_cast<uint64_t>(m_options.m_relayLimits.m_nMaxPeers);
    if (descriptors.m_nSoft > 0 && nPeers + kDescriptorsBesidesPeers > descriptors.m_nSoft) {
        m_log.Write(LogLevel::Warn, "--max-peers " + std::to_string(nPeers) + " needs about " +
                                        std::to_string(nPeers + kDescriptorsBesidesPeers) +
                                        " open descriptors, but only " + std::to_string(descriptors.m_nSoft) +
                                        " are allowed (RLIMIT_NOFILE); connections past that wait in the backlog");
    }
    {
        // The start-up trace names the first connection number; here it is a line of the log like
        // every other, at debug level (the summary after listening says what an operator needs).
        const DebugTraceSink previous = SetDebugTraceSink([this](std::string_view strText) {
            while (!strText.empty() && strText.back() == '\n')
                strText.remove_suffix(1);
            m_log.Write(LogLevel::Debug, strText);
        });
        m_nFirstConnection = SeedConnectionCounter();
        SetDebugTraceSink(previous);
    }
    KeepFrameMemoryInHeap(m_options.m_relayLimits.m_nMaxFrameBytes);

    if (m_options.m_strKeyInputFile) {
        const auto strKeyInput = ReadFirstLine(*m_options.m_strKeyInputFile);
        if (!strKeyInput)
            return Fail(kExitConfig, "cannot read the key input file " + *m_options.m_strKeyInputFile);
        SetCurrentKeyInput(*strKeyInput);
    }
    const std::string strProfilePath = m_options.m_strProfile.value_or(ProfilePathForThisProgram(m_strProgram));
    m_profile = ReadProfileConnection(strProfilePath);
    m_password = ResolvePassword(m_options, m_profile);
    if (!m_password.m_strError.empty())
        return Fail(kExitConfig, m_password.m_strError);
    // The window's check and its words, as a line of the log (with its priority under the journal).
    if (const char* pszProblem = m_password.m_strPassword ? CheckPassword(*m_password.m_strPassword) : nullptr)
        return Fail(ExitStatusFor(m_password.m_source),
                    "the password in " + *m_options.m_strPasswordFile + " is too long: " + pszProblem);
    for (const std::string& strWarning : m_password.m_warnings)
        m_log.Write(LogLevel::Warn, strWarning);
    if (!m_profile.m_strError.empty())
        return Fail(kExitConfig, m_profile.m_strError);
    const PortChoice port = ResolvePort(m_options, m_profile);
    if (!port.m_strError.empty())
        return Fail(kExitConfig, port.m_strError);

    // Read before listening: a list that does not parse is the operator's mistake to fix, not a
    // reason to let everyone in.
    std::string strError;
    if (!m_accessLists.Load(strError))
        return Fail(kExitConfig, strError);
    if (m_options.m_strProxyProtocolFrom)
        m_acceptPolicy.SetProxyFrom(ParseProxyProtocolFrom(*m_options.m_strProxyProtocolFrom, strError),
                                    m_options.m_nProxyHeaderTimeoutMs);

    ControllerSettings settings;
    settings.m_strProfilePath = strProfilePath;
    settings.m_relayLimits = m_options.m_relayLimits;
    settings.m_netLimits = m_options.m_netLimits;
    settings.m_bSaveConnectionSettings = m_options.m_bSaveSettings;
    settings.m_listenAddresses = m_options.m_listen;
    settings.m_nFirstConnection = m_nFirstConnection;
    m_pController = std::make_unique<CRelayController>(m_console, settings);
    CRelayController& controller = *m_pController;
    controller.SetActivityLog([this](const std::string& strLine) { m_log.Write(LogLevel::Info, strLine); });
    controller.SetPresenceLog([this](bool bFailed, const std::string& strLine) {
        m_log.Write(bFailed ? LogLevel::Error : LogLevel::Info, strLine);
    });
    controller.SetAcceptPolicy(&m_acceptPolicy,
                               [this](const std::string& strLine) { m_log.Write(LogLevel::Info, strLine); });
    if (m_options.m_strAllowFile || m_options.m_strDenyFile)
        m_accessLists.Watch(kAccessListCheckMs, [this](bool bProblem, const std::string& strLine) {
            m_log.Write(bProblem ? LogLevel::Warn : LogLevel::Info, strLine);
        });
    controller.Initialise();
    m_console.SetPortText(std::to_string(port.m_nPort));
    if (m_password.m_strPassword)
        m_console.SetPasswordText(*m_password.m_strPassword);

    bool bInUse = false;
    if (!m_profileLock.Acquire(strProfilePath, strError, bInUse))
        return Fail(bInUse ? kExitProfileInUse : kExitConfig, strError);

    // The signal watcher is made already: the threads NATS starts inherit its blocked signals.
    if (m_options.m_cluster.m_strServers) {
        if (const int nStatus = m_cluster.emplace(controller, m_log).Start(m_options.m_cluster); nStatus != 0)
            return nStatus;
    }

    // Apart from the relay's port, so a probe never takes the relay's accept slot.
    if (m_options.m_strAdminListen) {
        const std::string& strWhere = *m_options.m_strAdminListen;
        if (const auto where = ParseAdminAddress(strWhere, strError); where && !where->IsLocal())
            m_log.Write(LogLevel::Warn, "the admin endpoint on " + strWhere +
                                            " is not on loopback: whoever reaches it sees every peer's name and "
                                            "address in /status");
        m_admin.emplace(controller, &m_acceptPolicy, VEXA_VERSION);
        if (m_cluster)
            m_admin->SetClusterStatus([this] { return m_cluster->Status(); });
        if (!m_admin->Listen(strWhere, strError))
            return Fail(kExitListenFailed, "cannot serve the admin endpoint on " + strWhere + ": " + strError);
    }

    switch (controller.Start(strError)) {
    case CRelayController::StartResult::FieldsRejected:
        // Only the password is left to the field check (the port was checked above); the console
        // has said why, in the window's words.
        return ExitStatusFor(m_password.m_source);
    case CRelayController::StartResult::ListenFailed:
        return Fail(kExitListenFailed, "cannot listen on port " + std::to_string(controller.Port()) + ": " + strError);
    case CRelayController::StartResult::Started:
        break;
    }
    // Scripts wait for this line rather than probing the port: a probing connection would be
    // accepted and pause accepting.
    std::printf("listening on port %u\n", static_cast<unsigned>(controller.ListeningPort()));
    // After the listening line, which scripts and tests read first.
    if (m_admin && m_admin->Port() != 0)
        std::printf("admin endpoint on port %u\n", static_cast<unsigned>(m_admin->Port()));
    else if (m_admin)
        std::printf("admin endpoint on %s\n", m_options.m_strAdminListen->c_str());
    std::fflush(stdout);

    m_log.Write(LogLevel::Info, Summary());
    // Also when a file or the profile holds it: the operator who gave it may not know it is that one.
    if (controller.Password() == DefaultPassword())
        m_log.Write(
            LogLevel::Warn,
            "the factory password is in use" +
                (m_password.m_source == SettingSource::Factory ? std::string() : ", from " + m_password.m_strSource) +
                ": anyone who knows it can log in; give another one with --password-file");
    m_notifier.Ready("listening on port " + std::to_string(controller.ListeningPort()));
    return 0;
}

std::string CRelayDaemon::Summary() const
{
    std::string strAddresses;
    for (const std::string& strAddress : m_pController->ListeningAddresses())
        strAddresses += (strAddresses.empty() ? "" : ", ") + strAddress;
    return std::string("vexa-relayd ") + VEXA_VERSION + " listening on " + strAddresses + "; profile " +
           m_profile.m_strPath + "; password from " + m_password.m_strSource + "; log level " +
           LogLevelName(m_log.Level());
}

void CRelayDaemon::Reload()
{
    m_notifier.Reloading();
    m_accessLists.Reload(true);
    std::string strError;
    int nStatus = 0;
    const auto reloaded = LoadDaemonOptions(m_args, m_environment, strError, nStatus);
    if (reloaded) {
        ApplyLive(*reloaded);
    } else {
        m_log.Write(LogLevel::Error, "configuration not read again, the old one stays: " + strError);
    }
    m_notifier.Ready("listening on port " + std::to_string(m_pController->ListeningPort()));
}

void CRelayDaemon::ApplyLive(const DaemonOptions& reloaded)
{
    std::vector<std::string> restart;
    for (const std::string& strName : ChangedSettings(m_options, reloaded)) {
        if (LiveSettings().count(strName) == 0) {
            restart.push_back(strName + " " + ShownSetting(m_options, strName) + " -> " +
                              ShownSetting(reloaded, strName));
            continue;
        }
        m_log.Write(LogLevel::Info, "reload: " + strName + " is now " + ShownSetting(reloaded, strName));
    }
    m_log.SetLevel(reloaded.m_logLevel);
    m_options.m_logLevel = reloaded.m_logLevel;
    m_options.m_bVerbose = reloaded.m_bVerbose;
    RelayLimits limits = reloaded.m_relayLimits;
    limits.m_acceptPacing = m_options.m_relayLimits.m_acceptPacing;
    limits.m_nMaxFrameBytes = m_options.m_relayLimits.m_nMaxFrameBytes;
    m_options.m_relayLimits = limits;
    m_pController->SetRelayLimits(limits);
    NetLimits& net = m_options.m_netLimits;
    net.m_nMaxQueueBytes = reloaded.m_netLimits.m_nMaxQueueBytes;
    net.m_nKeepAliveIdleS = reloaded.m_netLimits.m_nKeepAliveIdleS;
    net.m_nKeepAliveIntervalS = reloaded.m_netLimits.m_nKeepAliveIntervalS;
    net.m_nKeepAliveCount = reloaded.m_netLimits.m_nKeepAliveCount;
    net.m_nUserTimeoutMs = reloaded.m_netLimits.m_nUserTimeoutMs;
    net.m_nIoTimeoutMs = reloaded.m_netLimits.m_nIoTimeoutMs;
    net.m_nFrameDeadlineMs = reloaded.m_netLimits.m_nFrameDeadlineMs;
    net.m_nMinFrameBytesPerS = reloaded.m_netLimits.m_nMinFrameBytesPerS;
    m_pController->SetLiveNetLimits(net);
    for (const std::string& strChange : restart)
        m_log.Write(LogLevel::Warn, "reload: " + strChange + " needs a restart; until then the old value stays");
    m_log.Write(LogLevel::Info,
                std::string("configuration read again; log level ") + LogLevelName(reloaded.m_logLevel));
}

void CRelayDaemon::Terminate(int nSignal)
{
    // A stop drains: no new connections, then the frames already queued get --drain-ms to go out
    // before every connection ends. A second signal ends them at once.
    if (m_bStopping) {
        m_log.Write(LogLevel::Info, std::string("stopping at once on a second SIG") + sigabbrev_np(nSignal));
        FinishStop();
        return;
    }
    m_bStopping = true;
    m_notifier.Stopping();
    m_pController->StopAccepting();
    const size_t nQueued = m_pController->QueuedBytes();
    m_log.Write(LogLevel::Info, std::string("stopping on SIG") + sigabbrev_np(nSignal) + ": no new connections; " +
                                    std::to_string(nQueued) + " queued bytes get up to " +
                                    std::to_string(m_options.m_nDrainMs) + " ms to go out");
    if (nQueued == 0) {
        FinishStop();
        return;
    }
    m_drainDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.m_nDrainMs);
    m_drainTick.start(kDrainPollMs);
}

void CRelayDaemon::FinishStop()
{
    m_drainTick.stop();
    m_pController->Stop();
    if (m_cluster)
        m_cluster->Leave();
    QCoreApplication::quit();
}
