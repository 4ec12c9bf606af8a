#pragma once
// A program the load generator runs beside itself (the relay, the byte forwarder). The child dies
// with the generator (parent-death signal), and Stop ends it for certain: SIGTERM, a bounded
// wait, then SIGKILL.

#include <chrono>
#include <optional>
#include <string>
#include <sched.h>
#include <sys/types.h>
#include <vector>

class CChildProcess {
public:
    CChildProcess() = default;
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Runs argv[0] (a path) with the arguments in strWorkDir. The child's stdout comes back through
    // a pipe (ReadLine); its stderr goes to strStderrPath (appended), or is discarded when empty.
    // Pins the next Start's child to the children's CPUs (ChildCpus), when there are any; otherwise
    // it runs wherever the generator may.
    void SetPinned(bool bPinned) { m_bPinned = bPinned; }
    bool Start(const std::vector<std::string>& argv, const std::string& strWorkDir,
               const std::string& strStderrPath, std::string& strError);
    // One line of the child's stdout, without its newline; nothing when none came in time or the
    // child closed its stdout.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // False once the child closed its stdout and everything read from it was handed out.
    bool HasStdout() const { return m_nStdoutFd >= 0 || !m_strPending.empty(); }
    // True while the child has not exited.
    bool IsRunning();
    void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    // Waits for the child to exit by itself; false when it still runs after the time.
    bool WaitExit(std::chrono::milliseconds timeout);

    pid_t Pid() const { return m_nPid; }
    // The exit status as waitpid gave it, once the child has been reaped.
    std::optional<int> ExitStatus() const { return m_nStatus; }

private:
    pid_t m_nPid = -1;
    int m_nStdoutFd = -1;
    std::string m_strPending; // stdout read past the last line handed out
    std::optional<int> m_nStatus;
    bool m_bPinned = false;
};

// The CPUs that the relay and the byte forwarder of the single-session measurements run on, apart
// from the generator's own threads, so that the two compete for nothing but their own work: the last
// nCpus of the machine (SetChildPinning, before the first use), none when the machine has too few
// or pinning is off. The generator itself keeps off them (KeepOffChildCpus).
void SetChildPinning(bool bOn, int nCpus);
bool ChildCpus(cpu_set_t& cpus);
std::string ChildCpuText(); // "14", "12,13,14" or "any"
void KeepOffChildCpus();

// Every child still running is killed when the generator is interrupted or runs out of time.
void KillAllChildren();
