#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// How long a killed child may take to be collected.
constexpr int kReapMs = 1000;

// The children still running, for KillAllChildren: fixed slots, since a signal handler reads them.
constexpr size_t kMaxRemembered = 128; // a relay and up to 64 parallel forwarders of the load generator, with room
volatile sig_atomic_t g_children[kMaxRemembered] = {};
std::mutex g_childrenMutex; // between threads that start and collect children

void Remember(pid_t nPid)
{
    std::lock_guard lock(g_childrenMutex);
    for (auto& nSlot : g_children) {
        if (nSlot == 0) {
            nSlot = nPid;
            return;
        }
    }
}

void Forget(pid_t nPid)
{
    std::lock_guard lock(g_childrenMutex);
    for (auto& nSlot : g_children) {
        if (nSlot == nPid)
            nSlot = 0;
    }
}

int MillisecondsLeft(Clock::time_point deadline)
{
    const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return nLeft > 0 ? static_cast<int>(nLeft) : 0;
}

// In the child, between fork and exec: only async-signal-safe calls, nothing allocated.
[[noreturn]] void RunChild(char* const* argv, const char* pszWorkDir, const char* pszStderrPath, int nOutFd, int nErrFd,
                           const cpu_set_t* pCpus, bool bDieWithParent, pid_t nParent, int nMaxFd)
{
    if (bDieWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != nParent)
            ::_exit(127);
    }
    if (pCpus != nullptr)
        ::sched_setaffinity(0, sizeof *pCpus, pCpus);

    // Every descriptor opened here is O_CLOEXEC; dup2 gives the standard ones without the flag.
    const int nNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nNull < 0 || ::dup2(nNull, STDIN_FILENO) < 0 || ::dup2(nOutFd, STDOUT_FILENO) < 0)
        ::_exit(127);
    int nErr = nErrFd;
    if (pszStderrPath != nullptr)
        nErr = ::open(pszStderrPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (nErr < 0 || ::dup2(nErr, STDERR_FILENO) < 0)
        ::_exit(127);
    // And whatever the caller opened without O_CLOEXEC (or a library did for it) stays behind too.
    if (::close_range(3, ~0U, 0) != 0) {
        for (int nFd = 3; nFd < nMaxFd; ++nFd)
            ::close(nFd);
    }

    // An ignored signal stays ignored across exec; the child starts as from a shell.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int nSignal = 1; nSignal < NSIG; ++nSignal)
        ::sigaction(nSignal, &defaults, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (pszWorkDir != nullptr && ::chdir(pszWorkDir) != 0)
        ::_exit(126);
    ::execv(argv[0], argv);
    ::_exit(127);
}

} // namespace

CChildProcess::~CChildProcess()
{
    Kill();
    JoinReader();
    ClosePidFd();
}

bool CChildProcess::Start(const std::vector<std::string>& argv, const ChildOptions& options, std::string& strError)
{
    if (m_nPid > 0) {
        strError = "a child is still running";
        return false;
    }
    if (argv.empty()) {
        strError = "no program";
        return false;
    }
    JoinReader();
    ClosePidFd();
    {
        std::lock_guard lock(m_mutex);
        m_strOut.clear();
        m_strErr.clear();
        m_nLineStart = 0;
        m_bOutClosed = false;
        m_bErrClosed = !options.m_strStderrPath.empty();
    }
    m_nStatus.reset();

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || (options.m_strStderrPath.empty() && ::pipe2(errPipe, O_CLOEXEC) != 0) ||
        ::pipe2(m_wakePipe, O_CLOEXEC) != 0) {
        strError = std::string("pipe: ") + std::strerror(errno);
        for (int* pFd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1], &m_wakePipe[0], &m_wakePipe[1]}) {
            if (*pFd >= 0)
                ::close(*pFd);
            *pFd = -1;
        }
        std::lock_guard lock(m_mutex);
        m_bOutClosed = m_bErrClosed = true;
        return false;
    }

    // Everything the child needs is made before fork: after it the child may only use
    // async-signal-safe calls, since another thread of the caller may hold the allocator's lock.
    std::vector<std::string> args = argv;
    std::vector<char*> argvPointers;
    for (std::string& strArg : args)
        argvPointers.push_back(strArg.data());
    argvPointers.push_back(nullptr);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (const int nCpu : options.m_cpus) {
        if (nCpu >= 0 && nCpu < CPU_SETSIZE)
            CPU_SET(nCpu, &cpus);
    }
    rlimit files{};
    const int nMaxFd =
        ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? static_cast<int>(files.rlim_cur) : 65536;
    const pid_t nParent = ::getpid();

    const pid_t nPid = ::fork();
    if (nPid == 0) {
        RunChild(argvPointers.data(), options.m_strWorkDir.empty() ? nullptr : options.m_strWorkDir.c_str(),
                 options.m_strStderrPath.empty() ? nullptr : options.m_strStderrPath.c_str(), outPipe[1], errPipe[1],
                 CPU_COUNT(&cpus) > 0 ? &cpus : nullptr, options.m_bDieWithParent, nParent, nMaxFd);
    }
    const int nForkError = errno;
    ::close(outPipe[1]);
    if (errPipe[1] >= 0)
        ::close(errPipe[1]);
    if (nPid < 0) {
        for (int* pFd : {&outPipe[0], &errPipe[0], &m_wakePipe[0], &m_wakePipe[1]}) {
            if (*pFd >= 0)
                ::close(*pFd);
            *pFd = -1;
        }
        strError = std::string("fork: ") + std::strerror(nForkError);
        std::lock_guard lock(m_mutex);
        m_bOutClosed = m_bErrClosed = true;
        return false;
    }
    m_nPid = nPid;
    Remember(nPid);
    // Waiting for the exit can then poll a descriptor instead of looking again and again.
    // (The system call itself: the C library's header for it lacks C linkage in this release.)
    m_nPidFd = static_cast<int>(::syscall(SYS_pidfd_open, nPid, 0));
    m_reader = std::thread(
        [this, nOut = outPipe[0], nErr = errPipe[0], nWake = m_wakePipe[0]] { ReadStreams(nOut, nErr, nWake); });
    return true;
}

void CChildProcess::ReadStreams(int nOutFd, int nErrFd, int nWakeFd)
{
    pollfd fds[3] = {{nOutFd, POLLIN, 0}, {nErrFd, POLLIN, 0}, {nWakeFd, POLLIN, 0}};
    int nOpen = nErrFd >= 0 ? 2 : 1;
    char buffer[65536];
    while (nOpen > 0) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents != 0)
            break; // told to stop: the child has gone, but something it started keeps the pipes
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t nRead = ::read(fds[i].fd, buffer, sizeof buffer);
            if (nRead < 0 && errno == EINTR)
                continue;
            std::lock_guard lock(m_mutex);
            if (nRead <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                (i == 0 ? m_bOutClosed : m_bErrClosed) = true;
                --nOpen;
            } else {
                std::string& strSeen = i == 0 ? m_strOut : m_strErr;
                const size_t nRoom = kMaxCollectedBytes - std::min(strSeen.size(), kMaxCollectedBytes);
                strSeen.append(buffer, std::min(static_cast<size_t>(nRead), nRoom));
            }
            m_changed.notify_all();
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0)
            ::close(fds[i].fd);
    }
    std::lock_guard lock(m_mutex);
    m_bOutClosed = m_bErrClosed = true;
    m_changed.notify_all();
}

bool CChildProcess::WaitForOutput(const std::string& strText, int nTimeoutMs)
{
    return WaitFor(strText, false, nTimeoutMs);
}

bool CChildProcess::WaitForError(const std::string& strText, int nTimeoutMs)
{
    return WaitFor(strText, true, nTimeoutMs);
}

bool CChildProcess::WaitFor(const std::string& strText, bool bError, int nTimeoutMs)
{
    std::unique_lock lock(m_mutex);
    const std::string& strSeen = bError ? m_strErr : m_strOut;
    const bool& bClosed = bError ? m_bErrClosed : m_bOutClosed;
    m_changed.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                       [&] { return strSeen.find(strText) != std::string::npos || bClosed; });
    return strSeen.find(strText) != std::string::npos;
}

std::optional<std::string> CChildProcess::ReadLine(int nTimeoutMs)
{
    std::unique_lock lock(m_mutex);
    size_t nEnd = std::string::npos;
    m_changed.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
        nEnd = m_strOut.find('\n', m_nLineStart);
        return nEnd != std::string::npos || m_bOutClosed;
    });
    if (nEnd == std::string::npos)
        return std::nullopt;
    std::string strLine = m_strOut.substr(m_nLineStart, nEnd - m_nLineStart);
    m_nLineStart = nEnd + 1;
    return strLine;
}

std::string CChildProcess::Output() const
{
    std::lock_guard lock(m_mutex);
    return m_strOut;
}

std::string CChildProcess::ErrorOutput() const
{
    std::lock_guard lock(m_mutex);
    return m_strErr;
}

bool CChildProcess::HasUnreadOutput() const
{
    std::lock_guard lock(m_mutex);
    return !m_bOutClosed || m_strOut.find('\n', m_nLineStart) != std::string::npos;
}

bool CChildProcess::Signal(int nSignal)
{
    return m_nPid > 0 && ::kill(m_nPid, nSignal) == 0;
}

bool CChildProcess::IsRunning()
{
    if (m_nPid <= 0)
        return false;
    int nStatus = 0;
    const pid_t nDone = ::waitpid(m_nPid, &nStatus, WNOHANG);
    if (nDone == 0)
        return true;
    Forget(m_nPid);
    if (nDone == m_nPid)
        Reap(nStatus);
    else
        m_nPid = -1; // not our child any more: nothing to collect
    return false;
}

void CChildProcess::Reap(int nStatus)
{
    m_nPid = -1;
    m_nStatus = nStatus;
    ClosePidFd();
    // What it wrote before it ended is all read before anyone looks at it. A grandchild that kept
    // the pipes open would hold this up; it gets a bounded wait.
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(kReapMs), [&] { return m_bOutClosed && m_bErrClosed; });
}

std::optional<int> CChildProcess::WaitForExit(int nTimeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (IsRunning()) {
        const int nLeft = MillisecondsLeft(deadline);
        if (nLeft == 0)
            return std::nullopt;
        if (m_nPidFd >= 0) {
            pollfd entry{m_nPidFd, POLLIN, 0};
            ::poll(&entry, 1, nLeft);
        } else {
            // No descriptor for the exit on this kernel: a short pause between looks.
            ::usleep(5000);
        }
    }
    return m_nStatus;
}

void CChildProcess::Stop(int nGraceMs)
{
    if (!IsRunning())
        return;
    ::kill(m_nPid, SIGTERM);
    if (!WaitForExit(nGraceMs))
        Kill();
}

void CChildProcess::Kill()
{
    if (!IsRunning())
        return;
    ::kill(m_nPid, SIGKILL);
    WaitForExit(kReapMs);
}

void CChildProcess::JoinReader()
{
    // The reader ends by itself when the child and every copy of its pipes are gone; a process the
    // child started may still hold a copy, so the reader is told to stop as well.
    if (m_reader.joinable()) {
        const char chStop = 1;
        [[maybe_unused]] const ssize_t nWritten = ::write(m_wakePipe[1], &chStop, 1);
        m_reader.join();
    }
    for (int& nFd : m_wakePipe) {
        if (nFd >= 0)
            ::close(nFd);
        nFd = -1;
    }
}

void CChildProcess::ClosePidFd()
{
    if (m_nPidFd >= 0)
        ::close(m_nPidFd);
    m_nPidFd = -1;
}

void KillAllChildren()
{
    for (auto& nSlot : g_children) {
        if (nSlot > 0)
            ::kill(static_cast<pid_t>(nSlot), SIGKILL);
    }
}

std::string DescribeWaitStatus(const std::optional<int>& nStatus)
{
    if (!nStatus)
        return "still running";
    if (WIFEXITED(*nStatus))
        return "exited with status " + std::to_string(WEXITSTATUS(*nStatus));
    if (WIFSIGNALED(*nStatus))
        return std::string("ended by signal ") + ::strsignal(WTERMSIG(*nStatus));
    return "ended with wait status " + std::to_string(*nStatus);
}

bool ExitedWith(const std::optional<int>& nStatus, int nExitCode)
{
    return nStatus && WIFEXITED(*nStatus) && WEXITSTATUS(*nStatus) == nExitCode;
}
