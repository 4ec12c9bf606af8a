// The daemon at the limit of open descriptors: accepting backs off instead of spinning while no
// descriptor is free, says so once per episode, and takes the waiting connections once
// descriptors free again. The daemon runs under prlimit with a low RLIMIT_NOFILE and no accept
// pause, with more connections than descriptors.

#include "ChildStats.h"
#include "DaemonFixture.h"
#include "support/FreePort.h"

#include <chrono>
#include <thread>

namespace {

constexpr int kDescriptorLimit = 48;
constexpr int kEpisodeMs = 1000;

size_t CountOf(const std::string& strText, const std::string& strWhat)
{
    size_t nCount = 0;
    for (size_t nAt = strText.find(strWhat); nAt != std::string::npos; nAt = strText.find(strWhat, nAt + 1))
        ++nCount;
    return nCount;
}

class CDaemonDescriptorTest : public CDaemonTest {
protected:
    CDaemonDescriptorTest() : m_limited(m_dir.Path(), "/usr/bin/prlimit") {}
    void TearDown() override
    {
        if (m_limited.IsRunning()) {
            m_limited.Signal(SIGTERM);
            EXPECT_TRUE(ExitedWith(m_limited.WaitForExit(kDaemonWaitMs), 0)) << m_limited.FailureText();
        }
        EXPECT_EQ(m_limited.Stderr().find("Sanitizer"), std::string::npos) << m_limited.Stderr();
        CDaemonTest::TearDown();
    }

    // Connects nCount peers; true for each that was greeted.
    void ConnectPeers(size_t nCount)
    {
        for (size_t i = 0; i < nCount; ++i) {
            m_peers.push_back(std::make_unique<CTestPeer>());
            // Past the backlog the handshake itself waits; such a peer stays unconnected.
            m_peers.back()->Connect(kRelayHost, m_nPort, 200);
        }
    }
    size_t Greeted()
    {
        size_t nGreeted = 0;
        for (auto& pPeer : m_peers) {
            if (pPeer->ConnectionNumber() || (pPeer->IsConnected() && pPeer->ReadWelcome(20)))
                ++nGreeted;
        }
        return nGreeted;
    }
    int64_t CpuMsOver(int nMs)
    {
        const int64_t nBefore = ChildCpuMs(m_limited.Pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
        return ChildCpuMs(m_limited.Pid()) - nBefore;
    }

    CDaemonProcess m_limited;
    std::vector<std::unique_ptr<CTestPeer>> m_peers;
};

} // namespace

TEST_F(CDaemonDescriptorTest, AcceptBacksOffAtTheLimitOncePerEpisodeAndResumesWhenDescriptorsFree)
{
#ifdef VEXA_SANITIZED
    // The sanitizers' runtime tests whether memory is readable through a pipe of its own; with no
    // descriptor left that fails, and its type check then reports every object the daemon
    // deletes at the limit as a bad one and stops it.
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
#endif
    const std::string strLimit = std::to_string(kDescriptorLimit);
    for (int nTry = 0; nTry < 4 && m_nPort == 0; ++nTry) {
        const uint16_t nPort = FindFreePort();
        m_nPort =
            m_limited.StartListeningAsGiven({"--nofile=" + strLimit + ":" + strLimit, VEXA_RELAYD_PATH, "--port",
                                             std::to_string(nPort), "--password-file", PasswordFile(kRelayPassword),
                                             "--accept-pause-ms", "0", "--admission-timeout-ms", "60000", "-v"});
    }
    ASSERT_NE(m_nPort, 0) << m_limited.FailureText();
    // The factory 64 peers cannot fit in 48 descriptors: the operator is told at start.
    EXPECT_NE(m_limited.Stderr().find("--max-peers 64 needs about 96 open descriptors, but only " + strLimit),
              std::string::npos)
        << m_limited.Stderr();

    // Connections until the descriptors run out, then a few more to wait in the backlog.
    for (int i = 0; i < 2 * kDescriptorLimit && !m_limited.WaitForStderr("accept: ", 50); ++i)
        ConnectPeers(1);
    ASSERT_TRUE(m_limited.WaitForStderr("accept: Too many open files", kDaemonWaitMs)) << m_limited.Stderr();
    ConnectPeers(3);
    const size_t nGreeted = Greeted();
    EXPECT_LT(nGreeted, m_peers.size());

    // While the connections wait the daemon sleeps; spinning on accept used all of a core.
    const int64_t nCpuMs = CpuMsOver(kEpisodeMs);
    EXPECT_LT(nCpuMs, kEpisodeMs / 4) << "processor time over " << kEpisodeMs << " ms at the limit";
    EXPECT_EQ(CountOf(m_limited.Stderr(), "accept: "), 1u) << m_limited.Stderr();

    // Greeted peers leave; the waiting ones are greeted in their place.
    size_t nClosed = 0;
    for (auto& pPeer : m_peers) {
        if (pPeer->ConnectionNumber() && nClosed < 3) {
            pPeer->Close();
            ++nClosed;
        }
    }
    ASSERT_EQ(nClosed, 3u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDaemonWaitMs);
    while (Greeted() < nGreeted + 1 && std::chrono::steady_clock::now() < deadline) {}
    EXPECT_GT(Greeted(), nGreeted) << "accepting did not resume after descriptors freed";

    // Full again with connections waiting: a second episode, a second line. Each freed descriptor
    // can end an episode and the next refused accept begin one, so a slow machine that handles
    // the three closes one by one sees up to three new episodes; never a line per refused accept.
    ConnectPeers(4);
    const auto second = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDaemonWaitMs);
    while (CountOf(m_limited.Stderr(), "accept: ") < 2 && std::chrono::steady_clock::now() < second)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(CountOf(m_limited.Stderr(), "accept: "), 2u) << m_limited.Stderr();
    EXPECT_LE(CountOf(m_limited.Stderr(), "accept: "), 1u + nClosed) << m_limited.Stderr();
}
