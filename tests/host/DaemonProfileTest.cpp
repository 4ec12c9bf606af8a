// What the daemon keeps in its profile: the five keys Start saves, a password of the longest kind
// that the next run serves without being told it again, and the presence sections of the peers.

#include "DaemonFixture.h"

#include "settings/ConnectionSettings.h"
#include "settings/ProfileFile.h"
#include "wire/Digest.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Lines = std::vector<std::string>;

class CDaemonProfileTest : public CDaemonTest {
protected:
    // A failed ASSERT leaves this helper only, so the calling test goes on after it.
    void StopDaemon()
    {
        ASSERT_TRUE(m_daemon.Signal(SIGTERM));
        ASSERT_TRUE(ExitedWith(m_daemon.WaitForExit(kDaemonWaitMs), 0)) << m_daemon.FailureText();
    }
};

// 255 bytes: every printable ASCII character but the blank, some more than once.
std::string LongPassword()
{
    std::string strPassword;
    // 7 and 94 have no common factor, so 94 steps visit each character from '!' to '~' once: i = 0
    // gives '!', 1 gives '(', and 14 gives 98 % 94 = 4, '%'. The 255 bytes are two full rounds and
    // 67 more.
    for (int i = 0; strPassword.size() < 255; ++i)
        strPassword += static_cast<char>('!' + (i * 7) % 94);
    return strPassword;
}

} // namespace

TEST_F(CDaemonProfileTest, StartSavesFiveKeysAndTheNextRunServesTheLongestPassword)
{
    const std::string strPassword = LongPassword();
    ASSERT_EQ(strPassword.size(), 255u);
    m_nPort = m_daemon.StartListening(
        {"--password-file", PasswordFile(strPassword), "--accept-pause-ms", "50", "--save-settings"});
    ASSERT_NE(m_nPort, 0) << m_daemon.FailureText();

    const auto lines = SectionLines(Profile(), "Connection");
    ASSERT_TRUE(lines.has_value()) << Profile();
    // The vectors must match in order and in length, so a sixth key or a changed order fails too.
    EXPECT_EQ(*lines, (Lines{"IP=localhost", "Port=" + std::to_string(m_nPort),
                             "Pwd=" + EncodeStoredPassword(strPassword), "Alias=Vexa Server", "Colors=0"}))
        << Profile();
    EXPECT_EQ(Profile().find(strPassword), std::string::npos) << "password in clear";
    struct stat status {};
    ASSERT_EQ(stat(ProfilePath().c_str(), &status), 0);
    // The mask keeps the group and other bits: mode 0600 gives 0, while 0644 would leave 0044.
    EXPECT_EQ(status.st_mode & 0077, 0u) << "the new profile holds the enciphered password: owner only";
    EXPECT_TRUE(AdmitViewer("first run", nullptr, strPassword));
    StopDaemon();

    // The second run has only the profile: same port, same password.
    const uint16_t nPort = m_nPort;
    // StartListening would add --port and hide whether the port came from the profile, so the
    // arguments go as given.
    m_nPort = m_daemon.StartListeningAsGiven({"--accept-pause-ms", "50"});
    ASSERT_EQ(m_nPort, nPort) << m_daemon.FailureText();
    auto pViewer = AdmitViewer("second run", nullptr, strPassword);
    EXPECT_NE(pViewer, nullptr) << "the stored 255-byte password was not read back whole";

    // The password cut short, or the default, is refused.
    for (const std::string& strWrong : {strPassword.substr(0, 56), strPassword.substr(0, 254), std::string("wemb")}) {
        SCOPED_TRACE("wrong password of " + std::to_string(strWrong.size()) + " bytes");
        CTestPeer peer;
        ASSERT_TRUE(peer.Connect(kRelayHost, m_nPort, kDaemonWaitMs));
        // The greeting is taken first, so that whatever Receive returns below can only be an
        // answer to the login.
        ASSERT_TRUE(peer.ReadWelcome(kDaemonWaitMs).has_value());
        ASSERT_TRUE(peer.LoginWithDigest("wrong", 1, DigestHex(strWrong)));
        EXPECT_FALSE(peer.Receive(kDaemonWaitMs).has_value()) << "refused peer got a message";
        // An empty Receive could also be a timeout; Closed shows that the relay ended the
        // connection.
        EXPECT_EQ(peer.LastWait(), WaitResult::Closed);
    }
}

TEST_F(CDaemonProfileTest, PresenceSectionsComeAndGoWithThePeers)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50"}), 0);
    EXPECT_FALSE(SectionLines(Profile(), kRelayHost).has_value()) << Profile();

    auto pServer = AdmitServer("S");
    ASSERT_NE(pServer, nullptr);
    // The section is named after the peer's address, and the whole list of its lines is compared.
    EXPECT_TRUE(WaitForSection(kRelayHost, Lines{"Server Name=S"})) << Profile();

    auto pViewer = AdmitViewer("V");
    ASSERT_NE(pViewer, nullptr);
    EXPECT_TRUE(WaitForSection(kRelayHost, Lines{"Server Name=S", "Viewer Name=V"})) << Profile();

    // Every peer on the relay's loopback address shares the section, so one departure removes it.
    pViewer->Close();
    // An empty optional stands for no section at all, although S is still connected.
    EXPECT_TRUE(WaitForSection(kRelayHost, std::nullopt)) << Profile();
    EXPECT_FALSE(SectionLines(Profile(), "Connection").has_value())
        << "the command line's port was stored without --save-settings:\n"
        << Profile();

    // The section comes back with the next admission and goes with the last peer.
    auto pOther = AdmitViewer("W");
    ASSERT_NE(pOther, nullptr);
    // S is still connected, but its line was lost with the section and an admission writes only
    // the newcomer's.
    EXPECT_TRUE(WaitForSection(kRelayHost, Lines{"Viewer Name=W"})) << Profile();
    pServer->Close();
    // The log line confirms that the relay has noticed the departure before the section is
    // checked.
    EXPECT_TRUE(m_daemon.WaitForStdout("server removed: S;", kDaemonWaitMs));
    EXPECT_TRUE(WaitForSection(kRelayHost, std::nullopt)) << Profile();
}

TEST_F(CDaemonProfileTest, NameWithLineBreaksCannotRewriteTheProfile)
{
    // Saving the settings creates the Connection section that the name below tries to imitate.
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50", "--save-settings"}), 0);
    const auto before = SectionLines(Profile(), "Connection");
    ASSERT_TRUE(before.has_value());

    auto pViewer = AdmitViewer("V\r\n[Connection]\r\nPort=1\r\nPwd=");
    ASSERT_NE(pViewer, nullptr);
    // The record is written before the viewer is sent its list.
    const auto presence = SectionLines(Profile(), kRelayHost);
    ASSERT_TRUE(presence.has_value()) << Profile();
    // A break that survived would split the name into further lines or start a section of its own,
    // so exactly one line may be here.
    ASSERT_EQ(presence->size(), 1u) << Profile();
    // CR and LF are replaced one for one, so each pair in the name becomes two replacement
    // characters and the rest stays as sent.
    const std::string strBreak(2, CProfileFile::kReplacement);
    EXPECT_EQ(presence->front(), "Viewer Name=V" + strBreak + "[Connection]" + strBreak + "Port=1" + strBreak + "Pwd=")
        << Profile();
    // The forged Port=1 and empty Pwd must not have reached the real section, which has to equal
    // its earlier copy line by line.
    EXPECT_EQ(SectionLines(Profile(), "Connection"), before) << Profile();
}

TEST_F(CDaemonProfileTest, ProfileOptionNamesTheFile)
{
    const std::string strProfile = m_dir.File("elsewhere.ini");
    ASSERT_NE(StartDaemon({"--profile", strProfile, "--save-settings"}), 0);
    EXPECT_FALSE(FileExists(ProfilePath())) << "wrote the default profile too";
    const auto lines = SectionLines(ReadTextFile(strProfile), "Connection");
    ASSERT_TRUE(lines.has_value());
    // Port is the second of the saved keys, after IP; at() throws if the section is shorter.
    EXPECT_EQ(lines->at(1), "Port=" + std::to_string(m_nPort));
}

TEST_F(CDaemonProfileTest, StartedThroughALinkTheProfileIsStillNamedAfterTheExecutable)
{
    const std::string strLink = m_dir.File("relay-link");
    ASSERT_EQ(symlink(VEXA_RELAYD_PATH, strLink.c_str()), 0) << std::strerror(errno);
    // A process of its own is needed because the program path must be the link; it shares the
    // fixture's directory, so Profile() looks where this daemon writes.
    CDaemonProcess linked(m_dir.Path(), strLink);
    ASSERT_NE(linked.StartListening({"--password-file", PasswordFile(kRelayPassword), "--save-settings"}), 0)
        << linked.FailureText();
    // StopDaemon acts on m_daemon, so this process is stopped by hand, with the same demand for
    // exit status 0.
    ASSERT_TRUE(linked.Signal(SIGTERM));
    ASSERT_TRUE(ExitedWith(linked.WaitForExit(kDaemonWaitMs), 0)) << linked.FailureText();

    EXPECT_TRUE(SectionLines(Profile(), "Connection").has_value()) << "no vexa-relayd.INI";
    // Both checks are needed: the first shows that the expected file was written, this one that no
    // second file was.
    EXPECT_FALSE(FileExists(m_dir.File("relay-link.INI"))) << "named after the link";
}
