// What a daemon killed with SIGKILL leaves in and beside its profile, and how the next run clears
// it; and peer names with bytes a terminal would obey, on the daemon's output and in its log.

#include "DaemonFixture.h"

#include <csignal>

namespace {

using Lines = std::vector<std::string>;

class CDaemonLeftoversTest : public CDaemonTest {};

// The lines of the section but the port, which each run takes afresh.
std::optional<Lines> ConnectionWithoutPort(const std::string& strProfile)
{
    auto lines = SectionLines(strProfile, "Connection");
    if (lines)
        std::erase_if(*lines, [](const std::string& strLine) { return strLine.starts_with("Port="); });
    return lines;
}

} // namespace

TEST_F(CDaemonLeftoversTest, TheNextRunRemovesTheRecordsAndTemporaryFilesOfAKilledOne)
{
    // The Connection section is written only when asked; the next run must keep it as it is.
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50", "--save-settings"}), 0);
    auto pServer = AdmitServer("S");
    ASSERT_NE(pServer, nullptr);
    ASSERT_TRUE(WaitForSection(kRelayHost, Lines{"Server Name=S"})) << Profile();
    m_daemon.Kill();
    pServer.reset();
    // A write the kill cut short leaves its temporary file, a copy of the profile.
    const std::string strLeftover = ProfilePath() + ".tmp-Ab3dE9";
    ASSERT_TRUE(WriteTextFile(strLeftover, Profile()));
    // And an operator's own file beside it stays.
    const std::string strBackup = ProfilePath() + ".backup";
    ASSERT_TRUE(WriteTextFile(strBackup, Profile()));
    ASSERT_TRUE(WriteTextFile(ProfilePath(), Profile() + "[Mine]\nNote=kept\n"));
    const auto connection = ConnectionWithoutPort(Profile());
    ASSERT_TRUE(connection.has_value());

    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50"}), 0);
    EXPECT_FALSE(SectionLines(Profile(), kRelayHost).has_value()) << Profile();
    EXPECT_EQ(ConnectionWithoutPort(Profile()), connection) << Profile();
    EXPECT_EQ(SectionLines(Profile(), "Mine"), Lines{"Note=kept"}) << Profile();
    EXPECT_FALSE(FileExists(strLeftover));
    EXPECT_TRUE(FileExists(strBackup));

    // The records of this run come and go as before.
    auto pViewer = AdmitViewer("V");
    ASSERT_NE(pViewer, nullptr);
    EXPECT_TRUE(WaitForSection(kRelayHost, Lines{"Viewer Name=V"})) << Profile();
}

TEST_F(CDaemonLeftoversTest, NamesReachTheConsoleAndTheLogOnlyAsPrintableText)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50", "-v"}), 0);
    // CSI in UTF-8 (C2 9B) and raw (9B), an escape, a Latin-1 byte; and a valid UTF-8 name.
    const std::string strName = "a\xC2\x9B"
                                "2J\x9B"
                                "2J\x1B[2J\xE9";
    const std::string strPrinted = "a\\xC2\\x9B2J\\x9B2J\\x1B[2J\\xE9";
    std::string strError;
    auto pServer = ConnectAndLogin(kRelayHost, m_nPort, strName, 0, kRelayPassword, kDaemonWaitMs, &strError);
    ASSERT_NE(pServer, nullptr) << strError;
    EXPECT_TRUE(m_daemon.WaitForStdout("server added: " + strPrinted + ";", kDaemonWaitMs)) << m_daemon.FailureText();
    auto pCafe = AdmitServer("Caf\xC3\xA9");
    ASSERT_NE(pCafe, nullptr);
    EXPECT_TRUE(m_daemon.WaitForStderr("\"Caf\xC3\xA9\"", kDaemonWaitMs)) << m_daemon.FailureText();
    EXPECT_NE(m_daemon.Stderr().find(strPrinted), std::string::npos) << m_daemon.Stderr();

    for (const std::string& strOut : {m_daemon.Stdout(), m_daemon.Stderr()}) {
        EXPECT_EQ(strOut.find('\x1B'), std::string::npos);
        EXPECT_EQ(strOut.find('\x9B'), std::string::npos);
        EXPECT_EQ(strOut.find('\xE9'), std::string::npos);
    }
}
