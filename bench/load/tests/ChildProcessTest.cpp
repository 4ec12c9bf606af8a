// The load generator's children: what they inherit from it.

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The descriptors a running process holds, by number.
std::set<int> OpenDescriptors(pid_t nPid)
{
    std::set<int> fds;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(nPid) + "/fd", error))
        fds.insert(std::stoi(entry.path().filename().string()));
    return fds;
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(nPid) + "/exe", error) == strProgram &&
            ProcessState(nPid) == 'S')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

struct InheritCase {
    const char* m_szName;
    bool m_bStderrFile;
};

class ChildProcessInheritTest : public ::testing::TestWithParam<InheritCase> {};

// The relay is started with a descriptor limit of its own to reach; a descriptor of the generator
// inside it (its stderr log, /dev/null, a socket of a test peer) would count against that and keep
// the generator's connection open after the generator closed it.
TEST_P(ChildProcessInheritTest, ChildHoldsOnlyTheStandardDescriptors)
{
    const std::string strSleep = std::filesystem::canonical("/bin/sleep").string();
    const auto dir = std::filesystem::temp_directory_path() / ("vexa-load-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // A descriptor of the generator's without close-on-exec, as a library might make one.
    const int nStray = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(nStray, 0);

    CChildProcess child;
    std::string strError;
    ASSERT_TRUE(child.Start({strSleep, "5"}, dir.string(), GetParam().m_bStderrFile ? (dir / "stderr.log").string() : "",
                            strError))
        << strError;
    ASSERT_TRUE(AwaitExec(child.Pid(), strSleep));
    EXPECT_EQ(OpenDescriptors(child.Pid()), (std::set<int>{0, 1, 2}));
    child.Stop(std::chrono::milliseconds(500));
    ::close(nStray);
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Stderr, ChildProcessInheritTest,
                         ::testing::Values(InheritCase{"ToFile", true}, InheritCase{"Discarded", false}),
                         [](const auto& info) { return std::string(info.param.m_szName); });

} // namespace
