// What the daemon logs on standard error: each admission and refusal with the client's own
// address and port, at info level by default, with a timestamp outside the journal; one start-up
// summary; never the password or its digest.

#include "DaemonFixture.h"

#include "settings/DefaultPassword.h"
#include "wire/Digest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <sstream>

namespace {

// "127.0.0.1:40000": the peer's end of its connection, as the relay sees it from accept.
std::string LocalEndpointOf(const CTestPeer& peer)
{
    sockaddr_in address{};
    socklen_t nLength = sizeof address;
    if (getsockname(peer.Fd(), reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

class CDaemonLoggingTest : public CDaemonTest {};

} // namespace

TEST_F(CDaemonLoggingTest, AdmissionsAndRefusalsNameTheClientsAddressAndPort)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50"}), 0);
    auto pViewer = AdmitViewer("V");
    ASSERT_NE(pViewer, nullptr);
    const std::string strViewer = LocalEndpointOf(*pViewer);
    EXPECT_TRUE(m_daemon.WaitForStderr("admitted viewer \"V\" (connection 1 from " + strViewer + ")", kDaemonWaitMs))
        << m_daemon.Stderr();

    CTestPeer wrong;
    ASSERT_TRUE(wrong.Connect(kRelayHost, m_nPort, kDaemonWaitMs));
    ASSERT_TRUE(wrong.ReadWelcome(kDaemonWaitMs).has_value());
    ASSERT_TRUE(wrong.LoginWithDigest("W", 1, DigestHex("guess")));
    const std::string strWrong = LocalEndpointOf(wrong);
    EXPECT_TRUE(m_daemon.WaitForStderr("refused connection 2 from " + strWrong + ": wrong password", kDaemonWaitMs))
        << m_daemon.Stderr();

    pViewer->Close();
    EXPECT_TRUE(m_daemon.WaitForStderr("departed: viewer \"V\" (connection 1 from " + strViewer + ")", kDaemonWaitMs))
        << m_daemon.Stderr();
}

TEST_F(CDaemonLoggingTest, OneStartUpSummaryAndNoSecrets)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50"}), 0);
    auto pServer = AdmitServer("S");
    ASSERT_NE(pServer, nullptr);
    ASSERT_TRUE(m_daemon.WaitForStderr("admitted server", kDaemonWaitMs));

    const std::string strErr = m_daemon.Stderr();
    EXPECT_NE(strErr.find("info: vexa-relayd "), std::string::npos) << strErr;
    EXPECT_NE(strErr.find(" listening on 0.0.0.0:" + std::to_string(m_nPort)), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("password from " + m_dir.File("password") + " (command line)"), std::string::npos) << strErr;
    EXPECT_EQ(strErr.find("factory password"), std::string::npos) << "warned with a password of its own";
    EXPECT_EQ(strErr.find(kRelayPassword), std::string::npos) << "the password was logged";
    EXPECT_EQ(strErr.find(DigestHex(kRelayPassword)), std::string::npos) << "the digest was logged";
    EXPECT_EQ(m_daemon.Stdout().rfind("listening on port " + std::to_string(m_nPort) + "\n", 0), 0u)
        << "the listening line is no longer the first on standard output:\n"
        << m_daemon.Stdout();
}

TEST_F(CDaemonLoggingTest, TheFactoryPasswordIsWarnedAbout)
{
    m_nPort = m_daemon.StartListening({});
    ASSERT_NE(m_nPort, 0) << m_daemon.FailureText();
    EXPECT_TRUE(m_daemon.WaitForStderr("warn: the factory password is in use", kDaemonWaitMs)) << m_daemon.Stderr();
    EXPECT_NE(m_daemon.Stderr().find("password from factory"), std::string::npos) << m_daemon.Stderr();
}

// A password file that holds the factory password is no protection either; the warning names it.
TEST_F(CDaemonLoggingTest, TheFactoryPasswordFromAFileIsWarnedAboutWithTheFile)
{
    const std::string strFile = PasswordFile(std::string(DefaultPassword()), "factory-password");
    m_nPort = m_daemon.StartListening({"--password-file", strFile});
    ASSERT_NE(m_nPort, 0) << m_daemon.FailureText();
    EXPECT_TRUE(m_daemon.WaitForStderr("warn: the factory password is in use, from " + strFile + " (command line)",
                                       kDaemonWaitMs))
        << m_daemon.Stderr();
}

// Outside the journal every line on standard error has the local time and the level, the
// start-up trace with the first connection number among them (at debug level).
TEST_F(CDaemonLoggingTest, EveryLineHasTheTimeAndTheLevel)
{
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (error|warn|info|debug): .+)");
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50", "-v"}), 0);
    ASSERT_NE(AdmitServer("S"), nullptr);
    ASSERT_TRUE(m_daemon.WaitForStderr("admitted server", kDaemonWaitMs));
    const std::string strErr = m_daemon.Stderr();
    EXPECT_NE(strErr.find("debug: Vexa Relay starting; first connection number "), std::string::npos) << strErr;
    std::istringstream lines(strErr);
    for (std::string strLine; std::getline(lines, strLine);)
        EXPECT_TRUE(std::regex_match(strLine, line)) << strLine;
}

TEST_F(CDaemonLoggingTest, TheLogLevelLeavesOutWhatIsBelowIt)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50", "--log-level", "warn"}), 0);
    auto pServer = AdmitServer("S");
    ASSERT_NE(pServer, nullptr);
    EXPECT_EQ(m_daemon.Stderr().find("admitted"), std::string::npos) << m_daemon.Stderr();
    EXPECT_EQ(m_daemon.Stderr().find("info:"), std::string::npos) << m_daemon.Stderr();
}
