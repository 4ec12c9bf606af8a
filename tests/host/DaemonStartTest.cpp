// How the daemon starts or refuses to: the port checks with the operator's messages and exit
// statuses, a port in use, the command line's help and version, and the key input file.

#include "DaemonFixture.h"
#include "support/FreePort.h"

namespace {

// Runs the daemon as a child process and judges it from outside, by exit status, output and
// whether a profile file appears. Starts that should fail or only print text go through Spawn and
// WaitForExit, while the key test uses StartDaemon and then talks to the running relay as a peer.
// Status 2 goes with a refused command line, 1 with a port that cannot be had, 0 with help and
// version. The table tests spawn one process per row and wait for its end before the next row.
class CDaemonStartTest : public CDaemonTest {};

} // namespace

TEST_F(CDaemonStartTest, RefusedPortPrintsTheRangeMessageAndExitsWith2)
{
    struct Row {
        const char* pszFault;
        std::string strPort;
        const char* pszMessage;
    };
    // 70000 is chosen because a cut to 16 bits gives 70000 - 65536 = 4464, which lies in the range
    // and would be accepted.
    const Row rows[] = {
        {"privileged port bound", "80", "--port: not a port in 1025..65535: 80\n"},
        {"port cut to 16 bits", "70000", "--port: not a port in 1025..65535: 70000\n"},
        {"lower bound off by one", "1024", "--port: not a port in 1025..65535: 1024\n"},
        {"letters taken as a port", "abc", "--port: not a port in 1025..65535: abc\n"},
        {"a port past 64 bits taken for a number", "99999999999999", "--port: not a port in 1025..65535"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        ASSERT_TRUE(m_daemon.Spawn({"--port", row.strPort}));
        const auto nStatus = m_daemon.WaitForExit(kDaemonWaitMs);
        EXPECT_TRUE(ExitedWith(nStatus, 2)) << m_daemon.FailureText();
        // Matched as a substring, so the last row can give just the start of the message.
        EXPECT_NE(m_daemon.Stderr().find(row.pszMessage), std::string::npos) << m_daemon.Stderr();
        EXPECT_EQ(m_daemon.Stdout().find("listening"), std::string::npos);
        EXPECT_FALSE(FileExists(ProfilePath())) << "a refused port was saved";
    }
}

TEST_F(CDaemonStartTest, PortInUseSaysWhyAndExitsWith1)
{
    // Keeps the port taken until the test ends, so it must exist before the daemon is spawned.
    CPortHolder holder;
    ASSERT_NE(holder.Port(), 0);
    const std::string strPort = std::to_string(holder.Port());
    ASSERT_TRUE(m_daemon.Spawn({"--port", strPort}));
    const auto nStatus = m_daemon.WaitForExit(kDaemonWaitMs);
    EXPECT_TRUE(ExitedWith(nStatus, 1)) << m_daemon.FailureText();
    const std::string strErr = m_daemon.Stderr();
    EXPECT_NE(strErr.find("cannot listen on port " + strPort), std::string::npos) << strErr;
    // The system's text for EADDRINUSE: the operator has to see the cause, not just the port.
    EXPECT_NE(strErr.find("Address already in use"), std::string::npos) << strErr;
    EXPECT_EQ(m_daemon.Stdout().find("listening"), std::string::npos) << m_daemon.Stdout();
}

TEST_F(CDaemonStartTest, CommandLineMistakesExitWith2)
{
    struct Row {
        const char* pszFault;
        std::vector<std::string> args;
        const char* pszMessage;
    };
    // In the last row --verbose is a valid option by itself and must not be swallowed as the
    // profile's name.
    const Row rows[] = {
        {"unknown option ignored", {"--colour"}, "unknown option: --colour"},
        {"missing value ignored", {"--port"}, "--port needs a value"},
        {"bad number ignored", {"--io-timeout-ms", "soon"}, "--io-timeout-ms"},
        {"password over 255 bytes served", {"--password-file", "long"}, "Enter no more than 255 characters."},
        {"a missing value took the next option", {"--profile", "--verbose"}, "--profile needs a value"},
    };
    // 256 bytes before the line end, one over the limit. The row passes the bare name "long", so
    // the daemon has to run in the test's directory to find it.
    ASSERT_TRUE(WriteTextFile(m_dir.File("long"), std::string(256, 'p') + "\n"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        ASSERT_TRUE(m_daemon.Spawn(row.args));
        const auto nStatus = m_daemon.WaitForExit(kDaemonWaitMs);
        EXPECT_TRUE(ExitedWith(nStatus, 2)) << m_daemon.FailureText();
        EXPECT_NE(m_daemon.Stderr().find(row.pszMessage), std::string::npos) << m_daemon.Stderr();
        EXPECT_EQ(m_daemon.Stdout().find("listening"), std::string::npos);
    }
}

TEST_F(CDaemonStartTest, HelpListsEveryOption)
{
    ASSERT_TRUE(m_daemon.Spawn({"--help"}));
    EXPECT_TRUE(ExitedWith(m_daemon.WaitForExit(kDaemonWaitMs), 0)) << m_daemon.FailureText();
    const std::string strOut = m_daemon.Stdout();
    // An option is checked only if it is listed here; add new ones by hand.
    for (const char* pszOption : {"--port", "--password-file", "--profile", "--key-input-file",
                                  "--admission-timeout-ms", "--accept-pause-ms", "--max-peers", "--max-frame-bytes",
                                  "--io-timeout-ms", "--max-queue-bytes", "-v", "--verbose", "--help", "--version"}) {
        SCOPED_TRACE(pszOption);
        EXPECT_NE(strOut.find(pszOption), std::string::npos) << strOut;
    }
    EXPECT_FALSE(FileExists(ProfilePath())) << "--help must not start the relay";
}

TEST_F(CDaemonStartTest, VersionPrintsTheVersion)
{
    ASSERT_TRUE(m_daemon.Spawn({"--version"}));
    EXPECT_TRUE(ExitedWith(m_daemon.WaitForExit(kDaemonWaitMs), 0)) << m_daemon.FailureText();
    const std::string strOut = m_daemon.Stdout();
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(strOut.rfind("vexa-relayd ", 0), 0u) << strOut;
    ASSERT_GT(strOut.size(), 12u);
    // The prefix is 12 characters long, so index 12 is the first one of the version; the size
    // check above keeps the access in bounds.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(strOut[12]))) << strOut;
}

TEST_F(CDaemonStartTest, KeyInputFileChangesTheWireKey)
{
    const std::string strKeyFile = m_dir.File("key");
    // The file ends in a newline and the peer's key input below does not, so the two agree only if
    // the line end is left out of the key.
    ASSERT_TRUE(WriteTextFile(strKeyFile, "another key input\n"));
    ASSERT_NE(StartDaemon({"--key-input-file", strKeyFile, "--accept-pause-ms", "50"}), 0);

    CTestPeer keyed("another key input");
    ASSERT_TRUE(keyed.Connect(kRelayHost, m_nPort, kDaemonWaitMs));
    ASSERT_TRUE(keyed.ReadWelcome(kDaemonWaitMs).has_value()) << WaitResultName(keyed.LastWait());
    ASSERT_TRUE(keyed.Login("V", 1, kRelayPassword));
    const auto list = keyed.Receive(kDaemonWaitMs);
    ASSERT_TRUE(list.has_value()) << WaitResultName(keyed.LastWait());
    EXPECT_EQ(list->m_nKind, PK_SERVER_LIST);

    // A peer with the built-in key cannot read the greeting.
    CTestPeer builtIn;
    // The short accept pause set above matters here: with a long one, a missing greeting could
    // come from the pacing and not from the key.
    ASSERT_TRUE(builtIn.Connect(kRelayHost, m_nPort, kDaemonWaitMs));
    EXPECT_FALSE(builtIn.ReadWelcome(kDaemonWaitMs).has_value());
    // The key input is a secret and must not show up in the log.
    EXPECT_EQ(m_daemon.Stderr().find("another key input"), std::string::npos);
}
