#pragma once
// The real vexa-relayd as a child process in a working directory of its own (support's
// CChildProcess): its standard output and standard error collected as they come, bounded waits for
// lines and for its exit, and a kill when the test ends whatever happened.

#include "support/ChildProcess.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class CDaemonProcess {
public:
    explicit CDaemonProcess(std::string strWorkDir, std::string strProgram = VEXA_RELAYD_PATH);
    CDaemonProcess(const CDaemonProcess&) = delete;
    CDaemonProcess& operator=(const CDaemonProcess&) = delete;

    // Starts the program with the arguments (a process that ran before must have exited).
    bool Spawn(const std::vector<std::string>& args);
    // Starts it with --port on a free port plus the arguments, and waits for "listening on port
    // N". Tries another port when the first was taken meanwhile. The port, or 0 (the reason is in
    // FailureText()).
    uint16_t StartListening(const std::vector<std::string>& args, int nTimeoutMs = 10000);
    // Starts it with the arguments as they are and waits for the listening line; its port or 0.
    uint16_t StartListeningAsGiven(const std::vector<std::string>& args, int nTimeoutMs = 10000);

    // Waits until the text has appeared on standard output (or error); false when the time ran
    // out or the process closed the stream first.
    bool WaitForStdout(const std::string& strText, int nTimeoutMs)
    {
        return m_child.WaitForOutput(strText, nTimeoutMs);
    }
    bool WaitForStderr(const std::string& strText, int nTimeoutMs) { return m_child.WaitForError(strText, nTimeoutMs); }
    std::string Stdout() const { return m_child.Output(); }
    std::string Stderr() const { return m_strStartError + m_child.ErrorOutput(); }
    std::string FailureText() const;

    bool Signal(int nSignal) { return m_child.Signal(nSignal); }
    // The wait status once the process has ended, nothing when it still runs after the time.
    std::optional<int> WaitForExit(int nTimeoutMs) { return m_child.WaitForExit(nTimeoutMs); }
    bool IsRunning() { return m_child.IsRunning(); }
    pid_t Pid() const { return m_child.Pid(); }
    // Kills the process (SIGKILL) if it runs and collects it.
    void Kill() { m_child.Kill(); }

private:
    std::string m_strWorkDir;
    std::string m_strProgram;
    std::string m_strStartError;
    CChildProcess m_child;
};
