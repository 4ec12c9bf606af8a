#include "DaemonProcess.h"

#include "LoopbackPort.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// How long a killed daemon may take to be collected.
constexpr int kReapMs = 5000;

} // namespace

CDaemonProcess::CDaemonProcess(std::string strWorkDir, std::string strProgram)
    : m_strWorkDir(std::move(strWorkDir)), m_strProgram(std::move(strProgram))
{
}

CDaemonProcess::~CDaemonProcess()
{
    Kill();
    JoinReader();
}

bool CDaemonProcess::Spawn(const std::vector<std::string>& args)
{
    if (m_nPid > 0)
        return false;
    JoinReader();
    {
        std::lock_guard lock(m_mutex);
        m_strOut.clear();
        m_strErr.clear();
        m_bOutClosed = m_bErrClosed = false;
    }
    m_nStatus.reset();

    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return false;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, m_strWorkDir.c_str());
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The test program ignores SIGPIPE; the daemon must be seen as it starts from a shell.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argvText{m_strProgram};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& strArg : argvText)
        argv.push_back(strArg.data());
    argv.push_back(nullptr);

    pid_t nPid = -1;
    const int nError = posix_spawn(&nPid, m_strProgram.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(outPipe[1]);
    close(errPipe[1]);
    if (nError != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        std::lock_guard lock(m_mutex);
        m_strErr = std::string("posix_spawn: ") + std::strerror(nError);
        m_bOutClosed = m_bErrClosed = true;
        return false;
    }
    m_nPid = nPid;
    m_reader = std::thread([this, nOut = outPipe[0], nErr = errPipe[0]] { ReadOutput(nOut, nErr); });
    return true;
}

uint16_t CDaemonProcess::StartListening(const std::vector<std::string>& args, int nTimeoutMs)
{
    for (int nTry = 0; nTry < 4; ++nTry) {
        const uint16_t nPort = FindFreePort();
        std::vector<std::string> withPort{"--port", std::to_string(nPort)};
        withPort.insert(withPort.end(), args.begin(), args.end());
        if (StartListeningAsGiven(withPort, nTimeoutMs) == nPort)
            return nPort;
        // Taken by someone else between the look and the bind: the daemon said so and exited.
        if (!(ExitedWith(m_nStatus, 1) && Stderr().find("in use") != std::string::npos))
            return 0;
    }
    return 0;
}

uint16_t CDaemonProcess::StartListeningAsGiven(const std::vector<std::string>& args, int nTimeoutMs)
{
    if (!Spawn(args))
        return 0;
    const std::string strLine = "listening on port ";
    if (!WaitForStdout("\n", nTimeoutMs) || Stdout().rfind(strLine, 0) != 0) {
        WaitForExit(1000);
        return 0;
    }
    const std::string strOut = Stdout();
    return static_cast<uint16_t>(std::stoul(strOut.substr(strLine.size())));
}

bool CDaemonProcess::WaitForStdout(const std::string& strText, int nTimeoutMs)
{
    return WaitFor(strText, false, nTimeoutMs);
}

bool CDaemonProcess::WaitForStderr(const std::string& strText, int nTimeoutMs)
{
    return WaitFor(strText, true, nTimeoutMs);
}

bool CDaemonProcess::WaitFor(const std::string& strText, bool bStderr, int nTimeoutMs)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
        const std::string& strSeen = bStderr ? m_strErr : m_strOut;
        return strSeen.find(strText) != std::string::npos || (bStderr ? m_bErrClosed : m_bOutClosed);
    }) && (bStderr ? m_strErr : m_strOut).find(strText) != std::string::npos;
}

std::string CDaemonProcess::Stdout() const
{
    std::lock_guard lock(m_mutex);
    return m_strOut;
}

std::string CDaemonProcess::Stderr() const
{
    std::lock_guard lock(m_mutex);
    return m_strErr;
}

std::string CDaemonProcess::FailureText() const
{
    return "daemon " + DescribeWaitStatus(m_nStatus) + "\n--- stdout:\n" + Stdout() + "--- stderr:\n" + Stderr();
}

bool CDaemonProcess::Signal(int nSignal)
{
    return m_nPid > 0 && kill(m_nPid, nSignal) == 0;
}

std::optional<int> CDaemonProcess::WaitForExit(int nTimeoutMs)
{
    if (m_nPid <= 0)
        return m_nStatus;
    const auto deadline = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        int nStatus = 0;
        const pid_t nDone = waitpid(m_nPid, &nStatus, WNOHANG);
        if (nDone == m_nPid) {
            m_nPid = -1;
            m_nStatus = nStatus;
            // What it wrote before it ended is all read before anyone looks at it.
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::milliseconds(kReapMs), [&] { return m_bOutClosed && m_bErrClosed; });
            return m_nStatus;
        }
        if (nDone < 0 && errno != EINTR) {
            m_nPid = -1; // not our child any more: nothing to collect
            return m_nStatus;
        }
        if (Clock::now() >= deadline)
            return std::nullopt;
        // A child's exit has no descriptor to poll here; a short pause between looks is enough.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void CDaemonProcess::Kill()
{
    if (m_nPid <= 0)
        return;
    kill(m_nPid, SIGKILL);
    WaitForExit(kReapMs);
}

void CDaemonProcess::ReadOutput(int nOutFd, int nErrFd)
{
    pollfd fds[2] = {{nOutFd, POLLIN, 0}, {nErrFd, POLLIN, 0}};
    int nOpen = 2;
    char buffer[65536];
    while (nOpen > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t nRead = read(fds[i].fd, buffer, sizeof buffer);
            if (nRead < 0 && errno == EINTR)
                continue;
            std::lock_guard lock(m_mutex);
            if (nRead <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                (i == 0 ? m_bOutClosed : m_bErrClosed) = true;
                --nOpen;
            } else {
                (i == 0 ? m_strOut : m_strErr).append(buffer, static_cast<size_t>(nRead));
            }
            m_changed.notify_all();
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    std::lock_guard lock(m_mutex);
    m_bOutClosed = m_bErrClosed = true;
    m_changed.notify_all();
}

void CDaemonProcess::JoinReader()
{
    // The reader ends when the process and every copy of its pipes are gone.
    if (m_reader.joinable())
        m_reader.join();
}

std::string DescribeWaitStatus(const std::optional<int>& nStatus)
{
    if (!nStatus)
        return "still running";
    if (WIFEXITED(*nStatus))
        return "exited with status " + std::to_string(WEXITSTATUS(*nStatus));
    if (WIFSIGNALED(*nStatus))
        return std::string("ended by signal ") + strsignal(WTERMSIG(*nStatus));
    return "wait status " + std::to_string(*nStatus);
}

bool ExitedWith(const std::optional<int>& nStatus, int nCode)
{
    return nStatus && WIFEXITED(*nStatus) && WEXITSTATUS(*nStatus) == nCode;
}
