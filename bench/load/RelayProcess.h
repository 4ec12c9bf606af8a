#pragma once
// A vexa-relayd of the load generator's own: its own temporary working folder (profile file,
// password file, activity log), a free port, fast accepting, and the limits a run asks for.

#include "ProcStats.h"
#include "support/ChildProcess.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct RelaySetup {
    std::string m_strProgram; // path of vexa-relayd
    std::string m_strPassword = "bench";
    int m_nMaxPeers = 72;                   // room for 1 server, 63 viewers and a probe pair
    int m_nAcceptPauseMs = 1;               // the next peer may connect almost at once
    std::optional<size_t> m_nMaxQueueBytes; // the relay's own default when not given
    std::vector<std::string> m_extraArgs;   // appended as given (for example a thread count)
    bool m_bPin = true;                     // on the children's CPUs (ChildCpus), when there are any
};

class CRelayProcess {
public:
    CRelayProcess() = default;
    ~CRelayProcess();
    CRelayProcess(const CRelayProcess&) = delete;
    CRelayProcess& operator=(const CRelayProcess&) = delete;

    // Starts the relay and waits for its "listening on port" line.
    bool Start(const RelaySetup& setup, std::string& strError);
    // Ends the relay and removes its working folder.
    void Stop();

    uint16_t Port() const { return m_nPort; }
    pid_t Pid() const { return m_process.Pid(); }
    const std::string& Password() const { return m_strPassword; }
    bool IsRunning() { return m_process.IsRunning(); }
    std::optional<ProcSample> Sample() const { return ReadProcSample(m_process.Pid()); }
    // Lines of the relay's activity log that contain the text (for example departures).
    size_t CountLogLines(const std::string& strText) const;
    // The first nMost of those lines, joined by " / ".
    std::string FirstLogLines(const std::string& strText, size_t nMost) const;
    std::string LogPath() const { return m_strDir + "/relay.log"; }

private:
    CChildProcess m_process;
    std::string m_strDir;
    std::string m_strPassword;
    uint16_t m_nPort = 0;
};
