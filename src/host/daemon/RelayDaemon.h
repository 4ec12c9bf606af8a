#pragma once
// The daemon as one object: Start composes and starts everything in order (the descriptors, the
// wire key, the password, the profile and its lock, the access lists, the admin endpoint, the
// listeners, then the parts that run beside them) and says so in a summary; Reload (SIGHUP) reads
// the configuration again and applies what can change while running; Terminate (SIGTERM, SIGINT)
// drains the queued messages, then stops everything in the reverse order. As a node of a cluster
// (--cluster) it joins the directory and the node links once the profile is its own, before it
// listens, and leaves them after the controller's Stop has given its claims back.

#include "host/ProfileLock.h"
#include "host/RelayController.h"
#include "host/SignalWatcher.h"
#include "host/admin/AccessListFiles.h"
#include "host/admin/AdminEndpoint.h"
#include "host/daemon/DaemonCluster.h"
#include "host/daemon/DaemonLog.h"
#include "host/daemon/DaemonOptions.h"
#include "host/daemon/DaemonSources.h"
#include "host/daemon/StdoutConsole.h"
#include "host/daemon/SystemdNotify.h"
#include "net/AcceptPolicy.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CRelayDaemon {
public:
    // args are the command line after the program's name, read again on every reload.
    CRelayDaemon(std::string strProgram, std::vector<std::string> args, EnvironmentLookup environment,
                 DaemonOptions options, CDaemonLog& log);
    ~CRelayDaemon();
    CRelayDaemon(const CRelayDaemon&) = delete;
    CRelayDaemon& operator=(const CRelayDaemon&) = delete;

    // Everything up to listening. 0 when the relay runs; otherwise the exit status, and the log
    // has said why.
    int Start();
    void Reload();
    void Terminate(int nSignal);
    // The line that tells the operator what runs: version, addresses, profile, password source.
    std::string Summary() const;

private:
    int Fail(int nStatus, const std::string& strText);
    void ApplyLive(const DaemonOptions& reloaded);
    void FinishStop();

    std::string m_strProgram;
    std::vector<std::string> m_args;
    EnvironmentLookup m_environment;
    DaemonOptions m_options;
    CDaemonLog& m_log;
    ProfileConnection m_profile;
    PasswordChoice m_password;
    int64_t m_nFirstConnection = 0; // the connection counter's seed

    CStdoutConsole m_console;
    CAcceptPolicy m_acceptPolicy;
    CAccessListFiles m_accessLists;
    CProfileLock m_profileLock;
    std::optional<CDaemonCluster> m_cluster; // outlives the controller, whose Stop gives the claims back
    std::unique_ptr<CRelayController> m_pController;
    std::optional<CAdminEndpoint> m_admin;

    CSystemdNotifier m_notifier;
    // Watching for the signals before the listening line goes out: whoever waits for that line may
    // signal at once, and the default action would end the process without Stop.
    CSignalWatcher m_signals;
    bool m_bStopping = false;
    QTimer m_drainTick;
    std::chrono::steady_clock::time_point m_drainDeadline;
};
