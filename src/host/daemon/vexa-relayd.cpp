// vexa-relayd: the relay without a window. Loads the profile, applies the command line and starts
// listening at once; SIGTERM or SIGINT stops it.

#include "host/Printable.h"
#include "host/RelayController.h"
#include "host/StartUp.h"
#include "host/admin/AccessListFiles.h"
#include "host/admin/AdminEndpoint.h"
#include "host/daemon/DaemonOptions.h"
#include "host/daemon/SignalWatcher.h"
#include "host/daemon/StdoutConsole.h"
#include "net/DescriptorLimit.h"
#include "wire/Cipher.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kExitListenFailed = 1;
constexpr int kExitUsage = 2;
// How soon an edited allow or deny file takes effect without a SIGHUP.
constexpr int kAccessListCheckMs = 1000;

} // namespace

int main(int argc, char** argv)
{
    // A peer that vanishes while we write to it must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string strProgram = argc > 0 ? argv[0] : "vexa-relayd";
    std::string strError;
    const auto options = ParseDaemonOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), strError);
    if (!options) {
        std::fprintf(stderr, "%s: %s\n%s", strProgram.c_str(), strError.c_str(), DaemonUsage(strProgram).c_str());
        return kExitUsage;
    }
    if (options->m_bHelp) {
        std::fputs(DaemonUsage(strProgram).c_str(), stdout);
        return 0;
    }
    if (options->m_bVersion) {
        std::printf("vexa-relayd %s\n", VEXA_VERSION);
        return 0;
    }

    // Every peer holds a descriptor; the usual soft limit of 1024 is far below what the hard limit
    // allows.
    const DescriptorLimit descriptors = RaiseDescriptorLimit();
    if (!descriptors.m_strError.empty())
        std::fprintf(stderr, "%s: %s\n", strProgram.c_str(), descriptors.m_strError.c_str());
    const uint64_t nPeers = static_cast<uint64_t>(options->m_relayLimits.m_nMaxPeers);
    if (descriptors.m_nSoft > 0 && nPeers + kDescriptorsBesidesPeers > descriptors.m_nSoft) {
        std::fprintf(stderr,
                     "%s: warning: --max-peers %llu needs about %llu open descriptors, but only %llu are "
                     "allowed (RLIMIT_NOFILE); connections past that wait in the backlog\n",
                     strProgram.c_str(), static_cast<unsigned long long>(nPeers),
                     static_cast<unsigned long long>(nPeers + kDescriptorsBesidesPeers),
                     static_cast<unsigned long long>(descriptors.m_nSoft));
    }

    QCoreApplication app(argc, argv);
    SeedConnectionCounter();
    KeepFrameMemoryInHeap(options->m_relayLimits.m_nMaxFrameBytes);

    if (options->m_strKeyInputFile) {
        const auto strKeyInput = ReadFirstLine(*options->m_strKeyInputFile);
        if (!strKeyInput) {
            std::fprintf(stderr, "%s: cannot read the key input file %s\n", strProgram.c_str(),
                         options->m_strKeyInputFile->c_str());
            return kExitUsage;
        }
        SetCurrentKeyInput(*strKeyInput);
    }
    std::optional<std::string> strPassword;
    if (options->m_strPasswordFile) {
        strPassword = ReadFirstLine(*options->m_strPasswordFile);
        if (!strPassword) {
            std::fprintf(stderr, "%s: cannot read the password file %s\n", strProgram.c_str(),
                         options->m_strPasswordFile->c_str());
            return kExitUsage;
        }
    }

    ControllerSettings settings;
    settings.m_strProfilePath = options->m_strProfile.value_or(ProfilePathForExecutable(strProgram));
    settings.m_relayLimits = options->m_relayLimits;
    settings.m_netLimits = options->m_netLimits;

    // Read before listening: a list that does not parse is the operator's mistake to fix, not a
    // reason to let everyone in.
    CAcceptPolicy acceptPolicy(options->m_nMaxPerAddress);
    CAccessListFiles accessLists(acceptPolicy, options->m_strAllowFile, options->m_strDenyFile);
    if (!accessLists.Load(strError)) {
        std::fprintf(stderr, "%s: %s\n", strProgram.c_str(), Printable(strError).c_str());
        return kExitUsage;
    }
    auto errorLine = [](const std::string& strLine) { std::fprintf(stderr, "%s\n", Printable(strLine).c_str()); };

    CStdoutConsole console;
    CRelayController controller(console, settings);
    if (options->m_bVerbose)
        controller.SetActivityLog(errorLine);
    controller.SetAcceptPolicy(&acceptPolicy, options->m_bVerbose ? CRateLimitedLog::Sink(errorLine) : CRateLimitedLog::Sink());
    if (options->m_strAllowFile || options->m_strDenyFile)
        accessLists.Watch(kAccessListCheckMs, errorLine);
    controller.Initialise();
    if (options->m_strPort)
        console.SetPortText(*options->m_strPort);
    if (strPassword)
        console.SetPasswordText(*strPassword);

    // Watching for SIGTERM and SIGINT before the listening line goes out: whoever waits for that
    // line may signal at once, and the default action would end the process without Stop.
    CSignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &CSignalWatcher::terminationRequested, &app, [&](int) {
        controller.Stop();
        app.quit();
    });
    // Apart from the relay's port, so a probe never takes the relay's accept slot.
    std::optional<CAdminEndpoint> admin;
    if (options->m_strAdminListen) {
        admin.emplace(controller, &acceptPolicy, VEXA_VERSION);
        if (!admin->Listen(*options->m_strAdminListen, strError)) {
            std::fprintf(stderr, "%s: cannot serve the admin endpoint on %s: %s\n", strProgram.c_str(),
                         options->m_strAdminListen->c_str(), strError.c_str());
            return kExitListenFailed;
        }
    }
    QObject::connect(&signalWatcher, &CSignalWatcher::reloadRequested, &app, [&] { accessLists.Reload(true); });
    switch (controller.Start(strError)) {
    case CRelayController::StartResult::FieldsRejected:
        return kExitUsage;
    case CRelayController::StartResult::ListenFailed:
        std::fprintf(stderr, "%s: cannot listen on port %u: %s\n", strProgram.c_str(),
                     static_cast<unsigned>(controller.Port()), strError.c_str());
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

    return app.exec();
}
