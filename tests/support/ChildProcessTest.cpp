// A child process as the tests and the load generator run one: its output, its exit, its end for
// certain, and what it does not inherit from the caller.

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace {

constexpr int kWaitMs = 5000;

std::set<int> OpenDescriptors(pid_t nPid)
{
    std::set<int> fds;
    const std::string strDir = "/proc/" + std::to_string(nPid) + "/fd";
    if (DIR* pDir = opendir(strDir.c_str())) {
        while (const dirent* pEntry = readdir(pDir)) {
            if (pEntry->d_name[0] != '.')
                fds.insert(std::atoi(pEntry->d_name));
        }
        closedir(pDir);
    }
    return fds;
}

std::string LinkTarget(const std::string& strPath)
{
    char szTarget[256] = {};
    const ssize_t nLength = readlink(strPath.c_str(), szTarget, sizeof szTarget - 1);
    return nLength > 0 ? std::string(szTarget, static_cast<size_t>(nLength)) : std::string();
}

class ChildProcessTest : public ::testing::Test {
protected:
    bool Start(const std::vector<std::string>& argv, const ChildOptions& options = {})
    {
        std::string strError;
        const bool bStarted = m_child.Start(argv, options, strError);
        EXPECT_TRUE(bStarted) << strError;
        return bStarted;
    }

    CChildProcess m_child;
};

TEST_F(ChildProcessTest, OutputErrorAndExitStatusAreCollected)
{
    ASSERT_TRUE(Start({"/bin/sh", "-c", "echo one; echo two >&2; echo three; exit 3"}));
    EXPECT_TRUE(m_child.WaitForOutput("three", kWaitMs));
    EXPECT_TRUE(ExitedWith(m_child.WaitForExit(kWaitMs), 3)) << DescribeWaitStatus(m_child.ExitStatus());
    EXPECT_EQ(m_child.Output(), "one\nthree\n");
    EXPECT_EQ(m_child.ErrorOutput(), "two\n");
    EXPECT_FALSE(m_child.WaitForOutput("four", 0)) << "text that never came";
}

TEST_F(ChildProcessTest, LinesAreHandedOutOnceInOrder)
{
    ASSERT_TRUE(Start({"/bin/sh", "-c", "printf 'first\\nsecond\\npartial'"}));
    EXPECT_EQ(m_child.ReadLine(kWaitMs), "first");
    EXPECT_EQ(m_child.ReadLine(kWaitMs), "second");
    EXPECT_EQ(m_child.ReadLine(kWaitMs), std::nullopt) << "a line without its newline, or a line twice";
    EXPECT_TRUE(ExitedWith(m_child.WaitForExit(kWaitMs), 0));
}

// The state letter of /proc/<pid>/stat (R, S, D, ...), after the command name in parentheses.
char ProcessState(pid_t nPid)
{
    std::ifstream in("/proc/" + std::to_string(nPid) + "/stat");
    const std::string strStat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto nClose = strStat.rfind(')');
    return nClose != std::string::npos && nClose + 2 < strStat.size() ? strStat[nClose + 2] : '?';
}

// Waits until the child runs the program and has gone to sleep in it. The kernel switches the
// image before it closes the close-on-exec descriptors, so the image alone is not enough: the
// program sleeping means exec is over.
bool AwaitExec(pid_t nPid, const std::string& strProgram)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (LinkTarget("/proc/" + std::to_string(nPid) + "/exe") == strProgram && ProcessState(nPid) == 'S')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

struct InheritCase {
    const char* pszName;
    const char* pszStderr; // ChildOptions::m_strStderrPath, "%" for a file in the test's folder
};

class ChildProcessInheritTest : public ::testing::TestWithParam<InheritCase> {};

// The relay is started with a descriptor limit of its own to reach; a descriptor of the caller inside
// it (a stderr log, /dev/null, a socket of a test peer) would count against that and keep the
// caller's connection open after the caller closed it.
TEST_P(ChildProcessInheritTest, TheChildGetsOnlyItsStandardDescriptors)
{
    char szDir[] = "/tmp/vexa-child-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string strLog = std::string(szDir) + "/stderr.log";
    ChildOptions options;
    options.m_strWorkDir = szDir;
    options.m_strStderrPath = std::string(GetParam().pszStderr) == "%" ? strLog : GetParam().pszStderr;
    // Descriptors of the caller's without close-on-exec, as a library might make them, and one with it.
    const int nStray = socket(AF_INET, SOCK_STREAM, 0);
    const int nPlain = open("/dev/null", O_RDONLY);
    const int nCloexec = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nStray, 0);

    CChildProcess child;
    std::string strError;
    char* pszSleep = realpath("/bin/sleep", nullptr);
    ASSERT_TRUE(child.Start({pszSleep, "30"}, options, strError)) << strError;
    ASSERT_TRUE(AwaitExec(child.Pid(), pszSleep));
    std::free(pszSleep);
    EXPECT_EQ(OpenDescriptors(child.Pid()), (std::set<int>{0, 1, 2}));
    const std::string strFd = "/proc/" + std::to_string(child.Pid()) + "/fd/";
    EXPECT_EQ(LinkTarget(strFd + "0"), "/dev/null");
    EXPECT_EQ(LinkTarget(strFd + "1").rfind("pipe:", 0), 0u);
    close(nStray);
    close(nPlain);
    close(nCloexec);

    child.Kill();
    EXPECT_FALSE(child.IsRunning());
    ASSERT_TRUE(child.ExitStatus().has_value());
    EXPECT_TRUE(WIFSIGNALED(*child.ExitStatus()) && WTERMSIG(*child.ExitStatus()) == SIGKILL);
    unlink(strLog.c_str());
    rmdir(szDir);
}

INSTANTIATE_TEST_SUITE_P(Stderr, ChildProcessInheritTest,
                         ::testing::Values(InheritCase{"Collected", ""}, InheritCase{"ToFile", "%"},
                                           InheritCase{"Discarded", "/dev/null"}),
                         [](const auto& info) { return std::string(info.param.pszName); });

// The mask of a "SigIgn:" or "SigBlk:" line of /proc/<pid>/status: bit n - 1 for signal n.
uint64_t SignalMask(const std::string& strStatus, const std::string& strField)
{
    const size_t nAt = strStatus.find(strField + ":\t");
    return nAt == std::string::npos ? ~uint64_t{0}
                                    : std::stoull(strStatus.substr(nAt + strField.size() + 2), nullptr, 16);
}

constexpr uint64_t Bit(int nSignal)
{
    return uint64_t{1} << (nSignal - 1);
}

TEST_F(ChildProcessTest, TheChildStartsWithDefaultSignalsWhateverTheCallerIgnoresOrBlocks)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldPipe {
    }, oldInt{};
    sigaction(SIGPIPE, &ignore, &oldPipe);
    sigaction(SIGINT, &ignore, &oldInt);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);
    const bool bStarted = Start({"/bin/cat", "/proc/self/status"});
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    ASSERT_TRUE(bStarted);

    EXPECT_TRUE(ExitedWith(m_child.WaitForExit(kWaitMs), 0)) << DescribeWaitStatus(m_child.ExitStatus());
    const std::string strStatus = m_child.Output();
    // (The C library keeps two real-time signals of its own that nobody can reset; they are not
    // looked at.)
    EXPECT_EQ(SignalMask(strStatus, "SigIgn") & (Bit(SIGPIPE) | Bit(SIGINT)), 0u) << "still ignored";
    EXPECT_EQ(SignalMask(strStatus, "SigBlk") & (Bit(SIGUSR1) | Bit(SIGTERM)), 0u) << "still blocked";
    EXPECT_EQ(SignalMask(strStatus, "SigBlk"), 0u);
}

TEST_F(ChildProcessTest, RunsInItsWorkingFolderWithItsErrorInAFile)
{
    char szDir[] = "/tmp/vexa-child-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const std::string strLog = std::string(szDir) + "/err.log";
    ChildOptions options;
    options.m_strWorkDir = szDir;
    options.m_strStderrPath = strLog;
    for (const char* pszRun : {"first", "second"}) {
        ASSERT_TRUE(Start({"/bin/sh", "-c", std::string("pwd; echo ") + pszRun + " >&2"}, options));
        EXPECT_TRUE(ExitedWith(m_child.WaitForExit(kWaitMs), 0));
        char* pszReal = realpath(szDir, nullptr);
        EXPECT_EQ(m_child.Output(), std::string(pszReal) + "\n");
        std::free(pszReal);
        EXPECT_EQ(m_child.ErrorOutput(), "") << "error collected instead of written to the file";
    }
    char szLog[64] = {};
    const int nLog = open(strLog.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nLog, 0);
    EXPECT_GT(read(nLog, szLog, sizeof szLog - 1), 0);
    close(nLog);
    EXPECT_STREQ(szLog, "first\nsecond\n") << "the file not appended to";
    unlink(strLog.c_str());
    rmdir(szDir);
}

TEST_F(ChildProcessTest, WhatCannotRunEndsWithItsOwnStatus)
{
    struct Row {
        const char* pszFault;
        std::vector<std::string> argv;
        std::string strWorkDir;
        int nStatus;
    };
    const Row rows[] = {
        {"missing program reported as started and running", {"/nonexistent/program"}, "", 127},
        {"missing folder ignored", {"/bin/true"}, "/nonexistent/folder", 126},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        ChildOptions options;
        options.m_strWorkDir = row.strWorkDir;
        ASSERT_TRUE(Start(row.argv, options));
        EXPECT_TRUE(ExitedWith(m_child.WaitForExit(kWaitMs), row.nStatus)) << DescribeWaitStatus(m_child.ExitStatus());
    }
    std::string strError;
    EXPECT_FALSE(m_child.Start({}, {}, strError));
    EXPECT_FALSE(strError.empty());
}

TEST_F(ChildProcessTest, StopEndsAChildThatIgnoresTheRequest)
{
    // The shell's ignored SIGTERM stays ignored in sleep, which it becomes.
    ASSERT_TRUE(Start({"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 30"}));
    ASSERT_TRUE(m_child.WaitForOutput("ready", kWaitMs));
    m_child.Stop(100);
    EXPECT_FALSE(m_child.IsRunning());
    ASSERT_TRUE(m_child.ExitStatus().has_value());
    EXPECT_TRUE(WIFSIGNALED(*m_child.ExitStatus()) && WTERMSIG(*m_child.ExitStatus()) == SIGKILL)
        << DescribeWaitStatus(m_child.ExitStatus());
}

TEST_F(ChildProcessTest, AStillRunningChildIsEndedWithTheObject)
{
    pid_t nPid = 0;
    {
        CChildProcess child;
        std::string strError;
        ASSERT_TRUE(child.Start({"/bin/sleep", "30"}, {}, strError)) << strError;
        nPid = child.Pid();
        ASSERT_GT(nPid, 0);
    }
    // Killed and collected: no such process any more.
    EXPECT_NE(kill(nPid, 0), 0);
}

TEST_F(ChildProcessTest, AGrandchildHoldingThePipesHoldsNothingUp)
{
    ASSERT_TRUE(Start({"/bin/sh", "-c", "sleep 30 & echo $!"}));
    const std::optional<std::string> strGrandchild = m_child.ReadLine(kWaitMs);
    ASSERT_TRUE(strGrandchild.has_value());
    EXPECT_TRUE(ExitedWith(m_child.WaitForExit(kWaitMs), 0));
    // Starting again must not wait for the grandchild's copy of the old pipes.
    ASSERT_TRUE(Start({"/bin/echo", "again"}));
    EXPECT_TRUE(m_child.WaitForOutput("again", kWaitMs));
    kill(std::atoi(strGrandchild->c_str()), SIGKILL);
}

TEST_F(ChildProcessTest, OutputIsBoundedAndTheChildNeverBlocksOnIt)
{
    const size_t nBytes = CChildProcess::kMaxCollectedBytes + (size_t{1} << 20);
    ASSERT_TRUE(Start({"/usr/bin/head", "-c", std::to_string(nBytes), "/dev/zero"}));
    EXPECT_TRUE(ExitedWith(m_child.WaitForExit(kWaitMs), 0)) << "the child blocked on its output";
    EXPECT_EQ(m_child.Output().size(), CChildProcess::kMaxCollectedBytes);
}

} // namespace
