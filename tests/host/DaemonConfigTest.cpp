// Where the daemon's settings come from: the command line over the environment over the
// configuration file over the profile over the factory value; configuration mistakes exit with
// 78; the profile keeps only presence records unless --save-settings; one daemon per profile.

#include "DaemonFixture.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace {

// Environment variables for the daemon the test starts (it inherits them), gone at the end.
class CScopedEnvironment {
public:
    // Unsets each name instead of restoring an earlier value, so a variable that was already in
    // the test's environment is gone afterwards. A name recorded twice does no harm, since
    // unsetting an absent variable succeeds.
    ~CScopedEnvironment()
    {
        for (const std::string& strName : m_names)
            unsetenv(strName.c_str());
    }
    void Set(const std::string& strName, const std::string& strValue)
    {
        // This changes the test process's own environment, which a child copies when it is
        // spawned, so Set has to run before the daemon starts. The last argument replaces an
        // existing value, and setenv copies both strings, so temporaries may be passed.
        setenv(strName.c_str(), strValue.c_str(), 1);
        m_names.push_back(strName);
    }

private:
    std::vector<std::string> m_names;
};

// Runs the daemon to its exit and reads what it printed. One m_daemon serves several runs within a
// test, and each check has to see the output of the latest run.
class CDaemonConfigTest : public CDaemonTest {
protected:
    // The line of --print-config for a setting, or empty.
    std::string PrintedLine(const std::string& strSetting)
    {
        const std::string strOut = m_daemon.Stdout();
        // Takes the first match of the name followed by " = " and cuts before the newline. If the
        // last line has no newline, the length becomes huge and substr stops at the end of the
        // text.
        const size_t nStart = strOut.find(strSetting + " = ");
        if (nStart == std::string::npos)
            return {};
        return strOut.substr(nStart, strOut.find('\n', nStart) - nStart);
    }

    // Returns only once the wait for the daemon's exit is over, so callers can read the output
    // straight away. A failed spawn gives nullopt, which no expected exit code matches.
    std::optional<int> Run(const std::vector<std::string>& args)
    {
        if (!m_daemon.Spawn(args))
            return std::nullopt;
        return m_daemon.WaitForExit(kDaemonWaitMs);
    }
};

} // namespace

// The first five rows add one source at a time, and the port changes with each: 8370, 9100, 9200,
// 9300, 9400. A source ranked wrongly therefore shows another row's number. The last row sets the
// environment alone, to show that it works without a file or a profile.
TEST_F(CDaemonConfigTest, EachSettingComesFromTheHighestSourceThatGivesIt)
{
    struct Row {
        const char* pszFault;
        bool bProfile, bFile, bEnvironment, bCommandLine;
        const char* pszPort;   // what --print-config must show
        const char* pszSource; // part of its source
    };
    const Row rows[] = {
        {"the factory port lost", false, false, false, false, "8370", "# factory"},
        {"the profile's port lost", true, false, false, false, "9100", "# profile"},
        {"the file below the profile", true, true, false, false, "9200", "# config file"},
        {"the environment below the file", true, true, true, false, "9300", "# environment VEXA_RELAYD_PORT"},
        {"the command line below the environment", true, true, true, true, "9400", "# command line"},
        {"the environment needs the file", false, false, true, false, "9300", "# environment VEXA_RELAYD_PORT"},
    };
    const std::string strConfig = m_dir.File("relayd.conf");
    ASSERT_TRUE(WriteTextFile(strConfig, "# the relay\nport = 9200\n\nmax-peers = 32\naccept-pacing=per-source\n"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        // The profile outlives a row, so it is removed first; otherwise the last row would still
        // find the one written for the row before.
        std::remove(ProfilePath().c_str());
        if (row.bProfile) {
            ASSERT_TRUE(WriteTextFile(ProfilePath(), "[Connection]\nPort=9100\n"));
        }
        // Declared inside the loop so that its destructor unsets the variable before the next row
        // runs.
        CScopedEnvironment environment;
        if (row.bEnvironment)
            environment.Set("VEXA_RELAYD_PORT", "9300");
        std::vector<std::string> args = {"--print-config"};
        if (row.bFile)
            args.insert(args.end(), {"--config", strConfig});
        if (row.bCommandLine)
            args.insert(args.end(), {"--port", "9400"});
        EXPECT_TRUE(ExitedWith(Run(args), 0)) << m_daemon.FailureText();
        const std::string strLine = PrintedLine("port");
        // Searching backwards from position 0 tests for a prefix. The space after the number makes
        // the match exact: "port = 9100 " does not match a port of 91000.
        EXPECT_EQ(strLine.rfind(std::string("port = ") + row.pszPort + " ", 0), 0u) << m_daemon.Stdout();
        EXPECT_NE(strLine.find(row.pszSource), std::string::npos) << strLine;
        if (row.bFile) {
            EXPECT_NE(PrintedLine("max-peers").find("32"), std::string::npos) << m_daemon.Stdout();
            EXPECT_NE(PrintedLine("max-peers").find("line 4"), std::string::npos) << m_daemon.Stdout();
            EXPECT_NE(PrintedLine("accept-pacing").find("per-source"), std::string::npos) << m_daemon.Stdout();
        }
        EXPECT_EQ(m_daemon.Stdout().find("listening"), std::string::npos) << "--print-config started the relay";
    }
}

TEST_F(CDaemonConfigTest, PrintConfigNeverShowsThePassword)
{
    // Only an exit is required here, not a particular code; what matters is the printed text. The
    // password must appear nowhere in it, while the line for its file still names the source.
    ASSERT_TRUE(Run({"--print-config", "--password-file", PasswordFile("secret pw")}).has_value());
    EXPECT_EQ(m_daemon.Stdout().find("secret pw"), std::string::npos) << m_daemon.Stdout();
    EXPECT_NE(PrintedLine("password-file").find("# command line"), std::string::npos) << m_daemon.Stdout();

    // Without a file the line says whose password is in use, not that a file came from somewhere.
    ASSERT_TRUE(Run({"--print-config"}).has_value());
    EXPECT_NE(PrintedLine("password-file").find("(not given: the factory password)"), std::string::npos)
        << m_daemon.Stdout();
}

TEST_F(CDaemonConfigTest, ConfigurationMistakesExitWith78BeforeListening)
{
    // pszFault names the mistake the daemon would be making if the row failed. pszMessage is
    // matched as a part of stderr, so other text may surround it.
    struct Row {
        const char* pszFault;
        std::vector<std::string> args;
        const char* pszVariable; // set to pszValue, when not null
        const char* pszValue;
        const char* pszMessage;
    };
    // A file holding just a newline must count as empty, not as a password made of a line break.
    ASSERT_TRUE(WriteTextFile(m_dir.File("empty"), "\n"));
    ASSERT_TRUE(WriteTextFile(m_dir.File("unknown.conf"), "port = 9000\ncolour = blue\n"));
    ASSERT_TRUE(WriteTextFile(m_dir.File("bad.conf"), "max-peers = 0\n"));
    ASSERT_TRUE(WriteTextFile(m_dir.File("noequals.conf"), "max-peers 3\n"));
    ASSERT_EQ(mkdir(m_dir.File("dir.INI").c_str(), 0700), 0);
    // The rows give bare file names, and the messages must repeat them as given. They resolve only
    // if the daemon runs in the test's directory, where the files are written.
    const Row rows[] = {
        {"unreadable password file runs with the default",
         {"--password-file", "missing"},
         nullptr,
         nullptr,
         "cannot read the password file missing"},
        {"empty password file runs with the profile's or the factory password",
         {"--password-file", "empty"},
         nullptr,
         nullptr,
         "the password file empty is empty"},
        {"unreadable key input file runs with the built-in key",
         {"--key-input-file", "missing"},
         nullptr,
         nullptr,
         "cannot read the key input file missing"},
        {"a profile that is a directory taken as empty",
         {"--profile", "dir.INI"},
         nullptr,
         nullptr,
         "the profile dir.INI is a directory"},
        {"a bad environment value ignored",
         {},
         "VEXA_RELAYD_MAX_PEERS",
         "0",
         "environment VEXA_RELAYD_MAX_PEERS: max-peers: not a whole number in 1.."},
        {"an unknown key in the file ignored",
         {"--config", "unknown.conf"},
         nullptr,
         nullptr,
         "config file unknown.conf line 2: unknown setting: colour"},
        {"a bad value in the file ignored",
         {"--config", "bad.conf"},
         nullptr,
         nullptr,
         "config file bad.conf line 1: max-peers: not a whole number"},
        {"a line without = ignored", {"--config", "noequals.conf"}, nullptr, nullptr, "line 1: not name = value"},
        {"a missing file ignored",
         {"--config", "missing.conf"},
         nullptr,
         nullptr,
         "cannot read the configuration file missing.conf"},
        {"a file named in the environment ignored",
         {},
         "VEXA_RELAYD_CONFIG",
         "missing.conf",
         "cannot read the configuration file missing.conf"},
        {"a port from the file left to Start's check",
         {"--config", "port.conf"},
         nullptr,
         nullptr,
         "port: not a port in 1025..65535: 80"},
    };
    // The table holds only the name of this file, so writing it after the table is early enough:
    // no daemon starts before the loop. Port 80 is a whole number but below the lowest accepted
    // port, 1025, so the range check is what must refuse it.
    ASSERT_TRUE(WriteTextFile(m_dir.File("port.conf"), "port = 80\n"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        CScopedEnvironment environment;
        if (row.pszVariable)
            environment.Set(row.pszVariable, row.pszValue);
        EXPECT_TRUE(ExitedWith(Run(row.args), 78)) << m_daemon.FailureText();
        EXPECT_NE(m_daemon.Stderr().find(row.pszMessage), std::string::npos) << m_daemon.Stderr();
        EXPECT_EQ(m_daemon.Stdout().find("listening"), std::string::npos) << m_daemon.Stdout();
    }
}

TEST_F(CDaemonConfigTest, APasswordFromAFileNeverReachesTheProfile)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50"}), 0);
    auto pViewer = AdmitViewer("V");
    ASSERT_NE(pViewer, nullptr);
    // Waiting for the viewer's record proves that the profile has been written. Without it, the
    // two searches below could pass on a profile that is still empty.
    ASSERT_TRUE(WaitForSection(kRelayHost, std::vector<std::string>{"Viewer Name=V"})) << Profile();
    EXPECT_EQ(Profile().find("Pwd"), std::string::npos) << "the credential was copied into the profile:\n" << Profile();
    EXPECT_EQ(Profile().find("Port"), std::string::npos) << "the command line's port was stored:\n" << Profile();
}

TEST_F(CDaemonConfigTest, ASecondDaemonOnTheSameProfileLeavesTheFirstAlone)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50"}), 0);
    auto pServer = AdmitServer("S");
    ASSERT_NE(pServer, nullptr);
    // The first daemon's record must be in the profile before the second starts, so that the last
    // check can tell whether it survived.
    ASSERT_TRUE(WaitForSection(kRelayHost, std::vector<std::string>{"Server Name=S"})) << Profile();

    // Started in the same directory, and so on the same profile. It is given the same port too,
    // yet the message expected below is about the profile, not the port.
    CDaemonProcess second(m_dir.Path());
    ASSERT_TRUE(second.Spawn({"--password-file", PasswordFile(kRelayPassword), "--port", std::to_string(m_nPort)}));
    // The code differs from the 78 of a configuration mistake, so a caller can tell a profile in
    // use from bad settings.
    EXPECT_TRUE(ExitedWith(second.WaitForExit(kDaemonWaitMs), 75)) << second.FailureText();
    EXPECT_NE(second.Stderr().find("is in use by another vexa-relayd"), std::string::npos) << second.Stderr();
    EXPECT_EQ(second.Stdout().find("listening"), std::string::npos) << second.Stdout();
    EXPECT_TRUE(m_daemon.IsRunning());
    EXPECT_TRUE(WaitForSection(kRelayHost, std::vector<std::string>{"Server Name=S"})) << Profile();
}
