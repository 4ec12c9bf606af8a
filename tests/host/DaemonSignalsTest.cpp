// SIGTERM and SIGINT stop the relay: every connection ends, admitted or still waiting for its
// login, the presence records leave the profile and the daemon exits with status 0.

#include "DaemonFixture.h"

#include "testpeer/PeerMessages.h"

#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

namespace {

class CDaemonSignalsTest : public CDaemonTest, public ::testing::WithParamInterface<int> {};

} // namespace

TEST_P(CDaemonSignalsTest, StopsEveryConnectionAndExitsCleanly)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50", "--admission-timeout-ms", "60000", "--save-settings"}), 0);
    auto pServer = AdmitServer("S");
    auto pViewer = AdmitViewer("V");
    ASSERT_NE(pServer, nullptr);
    ASSERT_NE(pViewer, nullptr);
    CTestPeer waiting;
    ASSERT_TRUE(waiting.Connect(kRelayHost, m_nPort, kDaemonWaitMs));
    ASSERT_TRUE(waiting.ReadWelcome(kDaemonWaitMs).has_value()) << WaitResultName(waiting.LastWait());
    ASSERT_TRUE(WaitForSection(kRelayHost, std::vector<std::string>{"Server Name=S", "Viewer Name=V"})) << Profile();

    ASSERT_TRUE(m_daemon.Signal(GetParam()));
    const auto nStatus = m_daemon.WaitForExit(kDaemonWaitMs);
    EXPECT_TRUE(ExitedWith(nStatus, 0)) << m_daemon.FailureText();

    ExpectEnded(*pServer, "admitted server");
    ExpectEnded(*pViewer, "admitted viewer");
    ExpectEnded(waiting, "connection waiting for its login");
    EXPECT_FALSE(SectionLines(Profile(), kRelayHost).has_value()) << "stale presence record:\n" << Profile();
    EXPECT_TRUE(SectionLines(Profile(), "Connection").has_value()) << Profile();
}

INSTANTIATE_TEST_SUITE_P(Signals, CDaemonSignalsTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// Scripts and service managers send the signal as soon as the daemon says it listens.
TEST_F(CDaemonTest, SignalRightAfterTheListeningLineStillExitsCleanly)
{
    for (int nRun = 0; nRun < 50; ++nRun) {
        SCOPED_TRACE("run " + std::to_string(nRun));
        ASSERT_NE(StartDaemon({}), 0);
        ASSERT_TRUE(m_daemon.Signal(SIGTERM));
        const auto nStatus = m_daemon.WaitForExit(kDaemonWaitMs);
        ASSERT_TRUE(ExitedWith(nStatus, 0)) << m_daemon.FailureText();
    }
}

// SIGHUP's default action ends the process (status 129), which Restart=on-failure leaves down.
TEST_F(CDaemonTest, SighupReadsTheConfigurationAgainAndKeepsServing)
{
    const std::string strConfig = m_dir.File("relayd.conf");
    ASSERT_TRUE(WriteTextFile(strConfig, "log-level = warn\n"));
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50", "--config", strConfig}), 0);
    auto pServer = AdmitServer("S");
    ASSERT_NE(pServer, nullptr);
    EXPECT_EQ(m_daemon.Stderr().find("admitted"), std::string::npos) << m_daemon.Stderr();

    ASSERT_TRUE(WriteTextFile(strConfig, "log-level = info\n"));
    ASSERT_TRUE(m_daemon.Signal(SIGHUP));
    ASSERT_TRUE(m_daemon.WaitForStderr("configuration read again; log level info", kDaemonWaitMs))
        << m_daemon.FailureText();
    ASSERT_TRUE(m_daemon.IsRunning());
    auto pViewer = AdmitViewer("V");
    ASSERT_NE(pViewer, nullptr) << "not serving after SIGHUP";
    EXPECT_TRUE(m_daemon.WaitForStderr("admitted viewer \"V\"", kDaemonWaitMs)) << m_daemon.Stderr();

    // A mistake in the file keeps the configuration the relay runs with.
    ASSERT_TRUE(WriteTextFile(strConfig, "log-level = loud\n"));
    ASSERT_TRUE(m_daemon.Signal(SIGHUP));
    EXPECT_TRUE(m_daemon.WaitForStderr("configuration not read again, the old one stays", kDaemonWaitMs))
        << m_daemon.Stderr();
    EXPECT_TRUE(m_daemon.IsRunning());
}

// A stop lets what is already queued go out: a viewer behind on a large frame still gets all of
// it, then its connection ends and the daemon exits with 0.
TEST_F(CDaemonTest, SigtermGivesQueuedFramesTimeToGoOut)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50", "--drain-ms", "20000"}), 0);
    auto pServer = AdmitServer("S");
    auto pViewer = AdmitViewer("V");
    ASSERT_NE(pServer, nullptr);
    ASSERT_NE(pViewer, nullptr);
    ASSERT_TRUE(pViewer->Send(MakeControl(0, CTL_JOIN, "S", "V")));
    ASSERT_TRUE(pServer->ReceiveKind(PK_CONTROL, kDaemonWaitMs).has_value());

    // Far more than the sockets' buffers hold, so most of it waits in the relay's queue.
    constexpr size_t kDataBytes = 32 * 1024 * 1024;
    ASSERT_TRUE(pServer->Send(MakeServerData("S", PatternBytes(kDataBytes, 5))));
    // The relay passes a frame on only once it has all of it: its first bytes at the viewer mean
    // the rest is queued. Peeked, so the viewer still reads the frame whole afterwards.
    pollfd readable{pViewer->Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 20000), 1);
    char sz[4];
    ASSERT_EQ(recv(pViewer->Fd(), sz, sizeof sz, MSG_PEEK), 4);

    ASSERT_TRUE(m_daemon.Signal(SIGTERM));
    ASSERT_TRUE(m_daemon.WaitForStderr("no new connections", kDaemonWaitMs)) << m_daemon.Stderr();
    const auto data = pViewer->ReceiveKind(PK_SERVER_DATA, 20000);
    ASSERT_TRUE(data.has_value()) << "the queued frame was dropped at the stop: "
                                  << WaitResultName(pViewer->LastWait());
    EXPECT_EQ(data->m_nDataLen, kDataBytes);
    EXPECT_TRUE(ExitedWith(m_daemon.WaitForExit(20000), 0)) << m_daemon.FailureText();
    ExpectEnded(*pViewer, "viewer after the drain");
}
