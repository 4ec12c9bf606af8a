// The desktop program as a process: one per profile, and a stop asked by the system (SIGTERM) ends
// it as Quit does, with status 0.

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 10000;

class CDesktopProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/vexa-desktop-test-XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_strDir = szTemplate;
    }
    void TearDown() override { std::system(("rm -rf '" + m_strDir + "'").c_str()); }

    bool Start(CChildProcess& child)
    {
        ChildOptions options;
        options.m_strWorkDir = m_strDir;
        std::string strError;
        const bool bStarted = child.Start({VEXA_RELAY_PATH}, options, strError);
        EXPECT_TRUE(bStarted) << strError;
        return bStarted;
    }

    // The program takes its profile's lock once it watches for SIGTERM.
    bool WaitForLock() const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        struct stat status {};
        while (stat((m_strDir + "/vexa-relay.INI.lock").c_str(), &status) != 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::string m_strDir;
};

} // namespace

TEST_F(CDesktopProcessTest, SigtermEndsTheProgramAsQuitDoes)
{
    CChildProcess relay;
    ASSERT_TRUE(Start(relay));
    ASSERT_TRUE(WaitForLock());
    ASSERT_TRUE(relay.Signal(SIGTERM));
    EXPECT_TRUE(ExitedWith(relay.WaitForExit(kWaitMs), 0)) << relay.ErrorOutput();
}

TEST_F(CDesktopProcessTest, ASecondProgramOnTheSameProfileIsRefusedWithAMessage)
{
    CChildProcess first;
    ASSERT_TRUE(Start(first));
    ASSERT_TRUE(WaitForLock());
    CChildProcess second;
    ASSERT_TRUE(Start(second));
    EXPECT_TRUE(second.WaitForError("Another Vexa Relay is running with the profile", kWaitMs)) << second.ErrorOutput();
    // It waits for the operator to read its message; the first one runs on meanwhile.
    second.Kill();
    EXPECT_TRUE(first.IsRunning());
    ASSERT_TRUE(first.Signal(SIGTERM));
    EXPECT_TRUE(ExitedWith(first.WaitForExit(kWaitMs), 0)) << first.ErrorOutput();
}
