#include "ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Pids of the children still running, for the interrupt and the watchdog. A fixed array with
// atomic slots, because the signal handler may read it.
constexpr size_t kMaxChildren = 128; // a relay and up to 64 parallel forwarders, with room
volatile sig_atomic_t g_children[kMaxChildren] = {};

void Remember(pid_t nPid)
{
    for (auto& nSlot : g_children) {
        if (nSlot == 0) {
            nSlot = nPid;
            return;
        }
    }
}

void Forget(pid_t nPid)
{
    for (auto& nSlot : g_children) {
        if (nSlot == nPid)
            nSlot = 0;
    }
}

} // namespace

namespace {

bool g_bPinning = true;
int g_nChildCpus = 1;

// The last nCount CPUs the generator may use (the first ones take most of the system's own work),
// when at least three are left for the generator; empty otherwise.
cpu_set_t FindChildCpus(int nCount)
{
    cpu_set_t chosen;
    CPU_ZERO(&chosen);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < nCount + 3)
        return chosen;
    for (int nCpu = CPU_SETSIZE - 1; nCpu >= 0 && CPU_COUNT(&chosen) < nCount; --nCpu) {
        if (CPU_ISSET(nCpu, &allowed))
            CPU_SET(nCpu, &chosen);
    }
    return chosen;
}

const cpu_set_t& ChosenCpus()
{
    // Chosen once, from the CPUs the generator was started with.
    static const cpu_set_t chosen = FindChildCpus(g_nChildCpus);
    return chosen;
}

} // namespace

void SetChildPinning(bool bOn, int nCpus)
{
    g_bPinning = bOn;
    g_nChildCpus = std::max(1, nCpus);
}

bool ChildCpus(cpu_set_t& cpus)
{
    cpus = ChosenCpus();
    return g_bPinning && CPU_COUNT(&cpus) > 0;
}

std::string ChildCpuText()
{
    cpu_set_t cpus;
    if (!ChildCpus(cpus))
        return "any";
    std::string strText;
    for (int nCpu = 0; nCpu < CPU_SETSIZE; ++nCpu) {
        if (CPU_ISSET(nCpu, &cpus))
            strText += (strText.empty() ? "" : ",") + std::to_string(nCpu);
    }
    return strText;
}

void KeepOffChildCpus()
{
    cpu_set_t cpus;
    if (!ChildCpus(cpus))
        return;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    for (int nCpu = 0; nCpu < CPU_SETSIZE; ++nCpu) {
        if (CPU_ISSET(nCpu, &cpus))
            CPU_CLR(nCpu, &allowed);
    }
    ::sched_setaffinity(0, sizeof allowed, &allowed);
}

void KillAllChildren()
{
    for (auto& nSlot : g_children) {
        if (nSlot > 0)
            ::kill(static_cast<pid_t>(nSlot), SIGKILL);
    }
}

CChildProcess::~CChildProcess()
{
    Stop();
}

bool CChildProcess::Start(const std::vector<std::string>& argv, const std::string& strWorkDir,
                          const std::string& strStderrPath, std::string& strError)
{
    if (argv.empty()) {
        strError = "no program";
        return false;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        strError = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<char*> args;
    for (const std::string& strArg : argv)
        args.push_back(const_cast<char*>(strArg.c_str()));
    args.push_back(nullptr);
    const pid_t nParent = ::getpid();
    cpu_set_t childCpus;
    const bool bPin = m_bPinned && ChildCpus(childCpus);

    const pid_t nPid = ::fork();
    if (nPid < 0) {
        strError = std::string("fork: ") + std::strerror(errno);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    if (nPid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != nParent)
            ::_exit(127);
        if (bPin)
            ::sched_setaffinity(0, sizeof childCpus, &childCpus);
        // Only the three standard descriptors reach the program: those opened here are close-on-exec
        // (dup2 clears the flag on the copy), and so is anything else the generator holds, in case a
        // library opened it without the flag; a relay that inherited sockets of the generator's own
        // peers would keep them open and count them against its descriptor limit.
        ::dup2(pipeFds[1], STDOUT_FILENO);
        const int nErr = strStderrPath.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                               : ::open(strStderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (nErr >= 0)
            ::dup2(nErr, STDERR_FILENO);
        const int nNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (nNull >= 0)
            ::dup2(nNull, STDIN_FILENO);
        ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
        if (!strWorkDir.empty() && ::chdir(strWorkDir.c_str()) != 0)
            ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    m_nPid = nPid;
    m_nStdoutFd = pipeFds[0];
    m_strPending.clear();
    m_nStatus.reset();
    Remember(nPid);
    return true;
}

std::optional<std::string> CChildProcess::ReadLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (const auto nEnd = m_strPending.find('\n'); nEnd != std::string::npos) {
            std::string strLine = m_strPending.substr(0, nEnd);
            m_strPending.erase(0, nEnd + 1);
            return strLine;
        }
        if (m_nStdoutFd < 0)
            return std::nullopt;
        const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (nLeft <= 0)
            return std::nullopt;
        pollfd entry{m_nStdoutFd, POLLIN, 0};
        const int nReady = ::poll(&entry, 1, static_cast<int>(nLeft));
        if (nReady < 0 && errno == EINTR)
            continue;
        if (nReady <= 0)
            return std::nullopt;
        char buffer[4096];
        const ssize_t nRead = ::read(m_nStdoutFd, buffer, sizeof buffer);
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead <= 0) {
            ::close(m_nStdoutFd);
            m_nStdoutFd = -1;
            continue;
        }
        m_strPending.append(buffer, static_cast<size_t>(nRead));
    }
}

bool CChildProcess::IsRunning()
{
    if (m_nPid <= 0)
        return false;
    int nStatus = 0;
    const pid_t nDone = ::waitpid(m_nPid, &nStatus, WNOHANG);
    if (nDone == 0)
        return true;
    if (nDone == m_nPid)
        m_nStatus = nStatus;
    Forget(m_nPid);
    m_nPid = -1;
    return false;
}

bool CChildProcess::WaitExit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (IsRunning()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void CChildProcess::Stop(std::chrono::milliseconds grace)
{
    if (IsRunning()) {
        ::kill(m_nPid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (IsRunning() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (IsRunning()) {
            ::kill(m_nPid, SIGKILL);
            int nStatus = 0;
            if (::waitpid(m_nPid, &nStatus, 0) == m_nPid)
                m_nStatus = nStatus;
            Forget(m_nPid);
            m_nPid = -1;
        }
    }
    if (m_nStdoutFd >= 0) {
        ::close(m_nStdoutFd);
        m_nStdoutFd = -1;
    }
}
