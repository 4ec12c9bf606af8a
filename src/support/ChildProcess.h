#pragma once
// A program run beside the caller (the relay under test, the relay and the byte forwarder of the
// load generator): started in a folder of its own, its standard output and error collected as they
// come, bounded waits for a text, a line or its exit, and an end for certain when the object goes.
//
// The child gets standard input from /dev/null, its output through pipes (or its error into a file),
// and no other descriptor of the caller, whether or not that one was opened with O_CLOEXEC. It
// starts with the default action for every signal and none blocked, as from a shell, even where
// the caller ignores SIGPIPE.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct ChildOptions {
    // The child's working folder; empty: the caller's.
    std::string m_strWorkDir;
    // Where the child's standard error goes: collected like its output when empty, else appended
    // to this file ("/dev/null" discards it).
    std::string m_strStderrPath;
    // The CPUs the child may run on; empty: any the caller may use.
    std::vector<int> m_cpus;
    // The child is killed when the caller's thread that started it ends (the caller died).
    bool m_bDieWithParent = true;
};

class CChildProcess {
public:
    // Each stream keeps at most this much; a child that writes more loses the rest (it is still
    // read, so the child never blocks on a full pipe).
    static constexpr size_t kMaxCollectedBytes = size_t{16} << 20;

    CChildProcess() = default;
    // Kills a child that still runs and collects it.
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Runs argv[0], a path, with argv as its arguments. False with strError set when it could not be
    // started; a child that ran before must have ended. A program that cannot be executed exits
    // with status 127 (126 when the working folder cannot be entered).
    bool Start(const std::vector<std::string>& argv, const ChildOptions& options, std::string& strError);

    // Waits until the text has appeared on standard output (or error); false when the time ran out
    // or the stream closed first.
    bool WaitForOutput(const std::string& strText, int nTimeoutMs);
    bool WaitForError(const std::string& strText, int nTimeoutMs);
    // The next line of standard output not handed out yet, without its newline; nothing when none
    // came in time or the stream closed.
    std::optional<std::string> ReadLine(int nTimeoutMs);
    std::string Output() const;
    std::string ErrorOutput() const;
    // False once standard output has closed and every line of it was handed out by ReadLine.
    bool HasUnreadOutput() const;

    bool Signal(int nSignal);
    // The wait status once the child has ended, nothing when it still runs after the time. Once it
    // has ended, everything it wrote has been collected.
    std::optional<int> WaitForExit(int nTimeoutMs);
    // SIGTERM, up to nGraceMs for the child to end, then SIGKILL.
    void Stop(int nGraceMs = 2000);
    // SIGKILL, and the child collected.
    void Kill();
    bool IsRunning();
    pid_t Pid() const { return m_nPid; }
    std::optional<int> ExitStatus() const { return m_nStatus; }

private:
    bool WaitFor(const std::string& strText, bool bError, int nTimeoutMs);
    void ReadStreams(int nOutFd, int nErrFd, int nWakeFd);
    void Reap(int nStatus);
    void JoinReader();
    void ClosePidFd();

    pid_t m_nPid = -1;
    int m_nPidFd = -1; // ready when the child has ended (-1 where the kernel has none)
    std::optional<int> m_nStatus;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_strOut;
    std::string m_strErr;
    size_t m_nLineStart = 0; // first byte of m_strOut not handed out by ReadLine
    bool m_bOutClosed = true;
    bool m_bErrClosed = true;
    std::thread m_reader;
    int m_wakePipe[2] = {-1, -1}; // a byte written stops m_reader
};

// Kills every child of this process's CChildProcess objects that still runs. Async-signal-safe,
// for a signal handler or a watchdog that ends the caller in a hurry.
void KillAllChildren();

// "exited with status 1", "ended by signal Killed", "still running".
std::string DescribeWaitStatus(const std::optional<int>& nStatus);
// True when the child exited by itself with this status.
bool ExitedWith(const std::optional<int>& nStatus, int nExitCode);
