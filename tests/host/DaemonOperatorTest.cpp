// What an operator meets: a profile's port the relay cannot use, settings tested and printed as a
// file that reads back, comments after values, a file saved with a signature, warnings about a
// readable password file and an admin endpoint off loopback, reloads, and IPv6 peers on record.

#include "DaemonFixture.h"

#include <csignal>
#include <sys/stat.h>

namespace {

// Most tests here use Run, for a daemon that prints, checks or refuses and then ends; those that
// need it to stay up use StartDaemon.
class CDaemonOperatorTest : public CDaemonTest {
protected:
    std::optional<int> Run(const std::vector<std::string>& args)
    {
        // An empty result means the process could not be started. Each call uses m_daemon again,
        // so a test that compares two runs has to copy the first one's output before the second.
        if (!m_daemon.Spawn(args))
            return std::nullopt;
        return m_daemon.WaitForExit(kDaemonWaitMs);
    }
};

// The settings of --print-config without their source comments: what the file says.
std::string Settings(const std::string& strPrinted)
{
    // Two runs may give the same setting from different sources, and the comments name the source;
    // they have to go before the texts can be compared. A line such as "port = 9200   # from
    // somewhere" becomes "port = 9200".
    std::string strOut;
    size_t nStart = 0;
    while (nStart < strPrinted.size()) {
        const size_t nEnd = strPrinted.find('\n', nStart);
        // For a last line without a newline nEnd is npos; the count is then larger than what is
        // left, and substr() stops at the end of the text.
        std::string strLine = strPrinted.substr(nStart, nEnd - nStart);
        nStart = nEnd == std::string::npos ? strPrinted.size() : nEnd + 1;
        if (strLine.empty() || strLine[0] == '#')
            continue;
        // Only a # after a space starts a comment, so one inside a value stays. Where there is
        // none, find() gives npos and the whole line is kept.
        strLine = strLine.substr(0, strLine.find(" #"));
        // Takes off the spaces that lined up the comment. If nothing but spaces is left, npos + 1
        // wraps to 0 and an empty line results.
        strOut += strLine.substr(0, strLine.find_last_not_of(' ') + 1) + "\n";
    }
    return strOut;
}

} // namespace

TEST_F(CDaemonOperatorTest, AProfilesPortOutOfRangeIsAConfigurationMistakeThatNamesTheFile)
{
    // One port below the range, one that is no number, and one above 65535, which would turn into
    // 4464 if it were cut to 16 bits.
    for (const char* pszPort : {"80", "abc", "70000"}) {
        SCOPED_TRACE(pszPort);
        ASSERT_TRUE(WriteTextFile(ProfilePath(), std::string("[Connection]\nPort=") + pszPort + "\n"));
        // An ordinary start and --print-config must both refuse the profile, so that the printed
        // settings never look good when a start would fail.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"--password-file", PasswordFile("pw")},
                                                     std::vector<std::string>{"--print-config"}}) {
            // 78 is EX_CONFIG of sysexits.h, a status a service manager can tell from a crash.
            EXPECT_TRUE(ExitedWith(Run(args), 78)) << m_daemon.FailureText();
            const std::string strErr = m_daemon.Stderr();
            EXPECT_NE(
                strErr.find("vexa-relayd.INI: [Connection] Port: not a port in 1025..65535: " + std::string(pszPort)),
                std::string::npos)
                << strErr;
            // Nothing may reach standard output before the refusal: neither a setting nor the
            // listening line, which a script could take for success.
            EXPECT_EQ(m_daemon.Stdout().find("port = "), std::string::npos) << m_daemon.Stdout();
            EXPECT_EQ(m_daemon.Stdout().find("listening"), std::string::npos) << m_daemon.Stdout();
        }
    }
    // The command line's port is the one in use: the profile's is then not the relay's to judge.
    EXPECT_TRUE(ExitedWith(Run({"--print-config", "--port", "9000"}), 0)) << m_daemon.FailureText();
}

TEST_F(CDaemonOperatorTest, CommentsAfterValuesAndASignatureAreRead)
{
    // The signature is the UTF-8 byte order mark, EF BB BF. If it were not skipped it would become
    // part of the first name, and port would be unknown. The apostrophe in the first comment must
    // not be taken for an opening quote.
    ASSERT_TRUE(
        WriteTextFile(m_dir.File("relayd.conf"), "\xEF\xBB\xBFport = 9200   # the office's\nmax-peers = 10 # note\n"));
    EXPECT_TRUE(ExitedWith(Run({"--print-config", "--config", "relayd.conf"}), 0)) << m_daemon.FailureText();
    const std::string strOut = m_daemon.Stdout();
    // The space after the number is part of the search, so that a longer number beginning with
    // 9200 would not match.
    EXPECT_NE(strOut.find("port = 9200 "), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("max-peers = 10 "), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("relayd.conf line 2"), std::string::npos) << strOut;
}

TEST_F(CDaemonOperatorTest, PrintedSettingsReadBackAsTheSameSettings)
{
    ASSERT_TRUE(WriteTextFile(ProfilePath(), "[Connection]\nPort=9100\n"));
    ASSERT_TRUE(WriteTextFile(m_dir.File("allow"), "127.0.0.1\n"));
    // The settings come from two sources, the profile (port 9100) and the command line, and cover
    // a list, a file, an address with a port and a level. One listening address has a port of its
    // own, the other none, and the printed form has to keep that difference.
    ASSERT_TRUE(ExitedWith(Run({"--print-config", "--listen", "127.0.0.1,[::1]:9300", "--allow", "allow",
                                "--admin-listen", "127.0.0.1:0", "--accept-pacing", "per-source", "-v"}),
                           0))
        << m_daemon.FailureText();
    // Copied now, because the second run replaces what m_daemon holds.
    const std::string strFirst = m_daemon.Stdout();
    ASSERT_TRUE(WriteTextFile(m_dir.File("printed.conf"), strFirst));
    // Nothing else gives a setting now: the file alone must say it all, the profile's port too.
    std::remove(ProfilePath().c_str());
    ASSERT_TRUE(ExitedWith(Run({"--print-config", "--config", "printed.conf"}), 0)) << m_daemon.FailureText();
    EXPECT_EQ(Settings(m_daemon.Stdout()), Settings(strFirst)) << strFirst << "\n---\n" << m_daemon.Stdout();
    // The comparison above would also hold if both outputs lacked the port, so its presence is
    // checked by itself.
    EXPECT_NE(Settings(strFirst).find("port = 9100\n"), std::string::npos) << strFirst;
}

TEST_F(CDaemonOperatorTest, CheckConfigReportsEveryMistakeWithItsFileAndLine)
{
    ASSERT_TRUE(WriteTextFile(m_dir.File("bad.conf"), "max-peers = 0\ncolour = blue\nport = 9000\nio-timeout-ms = x\n"
                                                      "drain-ms 5\nkeepalive-count = 0\nkeepalive-count = 3\n"));
    ASSERT_TRUE(WriteTextFile(m_dir.File("deny"), "10.0.0.0/8\nnot-an-address\n"));
    // The daemon inherits the test's environment, so this reaches it as a setting that is not a
    // number.
    setenv("VEXA_RELAYD_ACCEPT_PAUSE_MS", "soon", 1);
    // The command line overrides the file's max-peers and the environment's pause: still reported.
    const auto nStatus = Run(
        {"--check-config", "--config", "bad.conf", "--max-peers", "5", "--accept-pause-ms", "10", "--deny", "deny"});
    // Removed before the first expectation and not after the last, so that no failure can leave it
    // set for the daemons of later tests. That is why the status is kept in nStatus.
    unsetenv("VEXA_RELAYD_ACCEPT_PAUSE_MS");
    EXPECT_TRUE(ExitedWith(nStatus, 78)) << m_daemon.FailureText();
    const std::string strErr = m_daemon.Stderr();
    // All of these come from a single run: the check may not stop at the first mistake, and it
    // goes through the config file, the environment and the deny file.
    for (const char* pszMistake :
         {"config file bad.conf line 1: max-peers: not a whole number", "config file bad.conf line 2: unknown setting",
          "config file bad.conf line 4: io-timeout-ms", "config file bad.conf line 5: not name = value",
          "config file bad.conf line 6: keepalive-count: not a whole number in 1..127: 0 (overridden by line 7)",
          "environment VEXA_RELAYD_ACCEPT_PAUSE_MS: accept-pause-ms",
          "the deny file deny, line 2: not an address or range"}) {
        SCOPED_TRACE(pszMistake);
        EXPECT_NE(strErr.find(pszMistake), std::string::npos) << strErr;
    }
    EXPECT_EQ(m_daemon.Stdout().find("listening"), std::string::npos);

    // The counterpart: a file without mistakes ends with 0, so the status above is not simply what
    // --check-config always returns.
    ASSERT_TRUE(WriteTextFile(m_dir.File("good.conf"), "max-peers = 10 # note\n"));
    EXPECT_TRUE(ExitedWith(Run({"--check-config", "--config", "good.conf", "--password-file", PasswordFile("pw")}), 0))
        << m_daemon.FailureText();
}

TEST_F(CDaemonOperatorTest, AReadablePasswordFileAndAnOpenAdminEndpointAreWarnedOf)
{
    const std::string strPassword = PasswordFile(kRelayPassword, "shared");
    // Set by chmod(), which the umask does not touch, so the mode is exactly the 0644 the warning
    // must quote.
    ASSERT_EQ(chmod(strPassword.c_str(), 0644), 0);
    // Both are warnings only: the daemon has to come up in spite of them. Port 0 lets the system
    // choose a free port, while the warning repeats the address as it was given.
    ASSERT_NE(StartDaemon({"--admin-listen", "0.0.0.0:0", "--password-file", strPassword}), 0);
    EXPECT_TRUE(m_daemon.WaitForStderr("is readable by others (mode 0644)", kDaemonWaitMs)) << m_daemon.Stderr();
    EXPECT_TRUE(m_daemon.WaitForStderr("the admin endpoint on 0.0.0.0:0 is not on loopback", kDaemonWaitMs))
        << m_daemon.Stderr();
}

TEST_F(CDaemonOperatorTest, AReloadAppliesWhatItCanAndNamesWhatNeedsARestart)
{
    ASSERT_TRUE(WriteTextFile(m_dir.File("relayd.conf"), "max-peers = 10\n"));
    ASSERT_NE(StartDaemon({"--config", "relayd.conf", "--accept-pause-ms", "0"}), 0);
    // The file changes only after the start, so each difference is the reload's work: max-peers
    // goes from 10 to 1. Of these settings io-threads is the one that has to wait for a restart,
    // and it must not keep the others from being applied.
    ASSERT_TRUE(WriteTextFile(
        m_dir.File("relayd.conf"),
        "max-peers = 1\nio-threads = 3\nlog-level = debug\nmax-queue-bytes = 65536\nio-timeout-ms = 1000\n"));
    // The signal only asks for the reload, which runs in the daemon's own time; hence the waits
    // for its lines below.
    ASSERT_TRUE(m_daemon.Signal(SIGHUP));
    EXPECT_TRUE(m_daemon.WaitForStderr("reload: io-threads", kDaemonWaitMs)) << m_daemon.Stderr();
    EXPECT_TRUE(m_daemon.WaitForStderr("needs a restart", kDaemonWaitMs)) << m_daemon.Stderr();
    EXPECT_TRUE(m_daemon.WaitForStderr("reload: max-peers is now 1", kDaemonWaitMs)) << m_daemon.Stderr();
    EXPECT_TRUE(m_daemon.WaitForStderr("reload: max-queue-bytes is now 65536", kDaemonWaitMs)) << m_daemon.Stderr();
    EXPECT_TRUE(m_daemon.WaitForStderr("reload: io-timeout-ms is now 1000", kDaemonWaitMs)) << m_daemon.Stderr();
    // An assertion, because the logins that follow mean something only once the reload is done and
    // the cap of 1 is in force.
    ASSERT_TRUE(m_daemon.WaitForStderr("configuration read again; log level debug", kDaemonWaitMs));
    // The new cap holds: a second server is refused.
    auto pFirst = AdmitServer("S1");
    // pFirst has to live to the end of the test: its open connection takes up the only place.
    ASSERT_NE(pFirst, nullptr);
    std::string strError;
    auto pSecond = ConnectAndLogin(kRelayHost, m_nPort, "S2", 0, kRelayPassword, kDaemonWaitMs, &strError);
    EXPECT_TRUE(m_daemon.WaitForStderr("the relay is full (1 peers)", kDaemonWaitMs)) << m_daemon.Stderr();
}

TEST_F(CDaemonOperatorTest, AnIPv6PeerIsOnRecordUnderTheRelaysAddress)
{
    ASSERT_NE(StartDaemon({"--listen", "[::1]", "--accept-pause-ms", "0"}), 0);
    std::string strError;
    // Connects to ::1 because the daemon listens on nothing else here.
    auto pServer = ConnectAndLogin("::1", m_nPort, "S6", 0, kRelayPassword, kDaemonWaitMs, &strError);
    ASSERT_NE(pServer, nullptr) << strError;
    EXPECT_TRUE(m_daemon.WaitForStderr("on the relay's address ::1", kDaemonWaitMs)) << m_daemon.Stderr();
    // The section bears the address on which the relay took the connection, in its IPv6 form, as
    // it does for IPv4.
    EXPECT_TRUE(WaitForSection("::1", std::vector<std::string>{"Server Name=S6"})) << Profile();
    pServer.reset();
    // std::nullopt asks for no section at all, not an empty one: it goes with its last record.
    EXPECT_TRUE(WaitForSection("::1", std::nullopt)) << Profile();
}
