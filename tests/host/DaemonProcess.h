#pragma once
// The real vexa-relayd as a child process in a working directory of its own: its standard output
// and standard error collected as they come, bounded waits for lines and for its exit, and a kill
// when the test ends whatever happened.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class CDaemonProcess {
public:
    explicit CDaemonProcess(std::string strWorkDir, std::string strProgram = VEXA_RELAYD_PATH);
    ~CDaemonProcess();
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
    bool WaitForStdout(const std::string& strText, int nTimeoutMs);
    bool WaitForStderr(const std::string& strText, int nTimeoutMs);
    std::string Stdout() const;
    std::string Stderr() const;
    std::string FailureText() const;

    bool Signal(int nSignal);
    // The wait status once the process has ended, nothing when it still runs after the time.
    std::optional<int> WaitForExit(int nTimeoutMs);
    bool IsRunning() const { return m_nPid > 0; }
    pid_t Pid() const { return m_nPid; }
    // Kills the process (SIGKILL) if it runs and collects it.
    void Kill();

private:
    bool WaitFor(const std::string& strText, bool bStderr, int nTimeoutMs);
    void ReadOutput(int nOutFd, int nErrFd);
    void JoinReader();

    std::string m_strWorkDir;
    std::string m_strProgram;
    pid_t m_nPid = -1;
    std::optional<int> m_nStatus;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_strOut;
    std::string m_strErr;
    bool m_bOutClosed = false;
    bool m_bErrClosed = false;
    std::thread m_reader;
};

// The wait status as a sentence for failure messages.
std::string DescribeWaitStatus(const std::optional<int>& nStatus);
bool ExitedWith(const std::optional<int>& nStatus, int nCode);
