// The files an operator names (the allow and deny lists, the configuration) replaced by something
// that is not a regular file: a directory, a link to a device that never ends, a FIFO that blocks
// whoever opens it. At start the daemon refuses them as any other mistake in its configuration;
// later (SIGHUP, a changed list) it says what is wrong and keeps what is in force, and its event
// loop goes on answering meanwhile.

#include "DaemonFixture.h"
#include "HttpProbe.h"
#include "SourceClient.h"
#include "support/FreePort.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <regex>

namespace {

using FirstWord = CSourceClient::FirstWord;

struct FileKind {
    const char* pszName;
    bool (*pfnMake)(const std::string& strPath);
    const char* pszReason;
};

const FileKind kKinds[] = {
    {"Directory", [](const std::string& strPath) { return mkdir(strPath.c_str(), 0700) == 0; },
     "it is a directory, not a regular file"},
    // Its size is 0, so a size check alone would let an endless read through.
    {"LinkToDevZero", [](const std::string& strPath) { return symlink("/dev/zero", strPath.c_str()) == 0; },
     "it is a character device, not a regular file"},
    // Opened for reading the usual way, it waits until someone opens it for writing.
    {"Fifo", [](const std::string& strPath) { return mkfifo(strPath.c_str(), 0600) == 0; },
     "it is a FIFO, not a regular file"},
};

void PrintTo(const FileKind& kind, std::ostream* pOut)
{
    *pOut << kind.pszName;
}

class CDaemonListFilesTest : public CDaemonTest, public ::testing::WithParamInterface<FileKind> {
protected:
    // Whatever was at the path becomes a thing of the kind.
    void Replace(const std::string& strPath)
    {
        ASSERT_EQ(std::remove(strPath.c_str()), 0) << strPath;
        ASSERT_TRUE(GetParam().pfnMake(strPath)) << strPath;
    }
    std::string Expected(const std::string& strWhat, const std::string& strPath) const
    {
        return "cannot read the " + strWhat + " " + strPath + ": " + GetParam().pszReason;
    }
};

} // namespace

TEST_P(CDaemonListFilesTest, AtStartTheDaemonRefusesItAsAMistakeInItsConfiguration)
{
    struct Row {
        const char* pszOption;
        const char* pszWhat;
    };
    const Row rows[] = {{"--allow", "allow file"}, {"--deny", "deny file"}, {"--config", "configuration file"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszOption);
        const std::string strPath = m_dir.File(std::string("bad") + row.pszOption);
        ASSERT_TRUE(GetParam().pfnMake(strPath));
        ASSERT_TRUE(m_daemon.Spawn({"--password-file", PasswordFile(kRelayPassword), "--port",
                                    std::to_string(FindFreePort()), row.pszOption, strPath}));
        // Not 134 (an exception that ended the process), nor a start that never ends.
        EXPECT_TRUE(ExitedWith(m_daemon.WaitForExit(kDaemonWaitMs), 78)) << m_daemon.FailureText();
        EXPECT_NE(m_daemon.Stderr().find(Expected(row.pszWhat, strPath)), std::string::npos) << m_daemon.Stderr();
    }
}

TEST_P(CDaemonListFilesTest, LaterTheDaemonSaysWhatIsWrongAndKeepsWhatIsInForce)
{
    const std::string strDeny = m_dir.File("deny");
    const std::string strConfig = m_dir.File("relayd.conf");
    ASSERT_TRUE(WriteTextFile(strDeny, "127.0.0.2\n"));
    ASSERT_TRUE(WriteTextFile(strConfig, "log-level = info\n"));
    ASSERT_NE(StartDaemon({"--deny", strDeny, "--config", strConfig, "--accept-pause-ms", "0", "--admin-listen",
                           "127.0.0.1:0"}),
              0);
    ASSERT_TRUE(m_daemon.WaitForStdout("admin endpoint on port ", kDaemonWaitMs));
    std::smatch match;
    const std::string strOut = m_daemon.Stdout();
    ASSERT_TRUE(std::regex_search(strOut, match, std::regex("admin endpoint on port ([0-9]+)\n"))) << strOut;
    const std::string strAdmin = match[1];

    Replace(strDeny);
    Replace(strConfig);
    ASSERT_TRUE(m_daemon.Signal(SIGHUP));
    EXPECT_TRUE(
        m_daemon.WaitForStderr(Expected("deny file", strDeny) + "; the list in force is unchanged", kDaemonWaitMs))
        << m_daemon.Stderr();
    EXPECT_TRUE(m_daemon.WaitForStderr(
        "configuration not read again, the old one stays: " + Expected("configuration file", strConfig), kDaemonWaitMs))
        << m_daemon.Stderr();

    // A loop held in an open() or a read without end would answer none of these.
    const auto health = HttpGet(strAdmin, "/healthz", kDaemonWaitMs);
    ASSERT_TRUE(health.has_value()) << "the event loop stopped answering";
    EXPECT_EQ(health->m_nStatus, 200);
    EXPECT_EQ(FirstWordFrom("127.0.0.2", m_nPort, kDaemonWaitMs), FirstWord::ClosedUnheard)
        << "the deny list in force was dropped";
    EXPECT_EQ(FirstWordFrom("127.0.0.3", m_nPort, kDaemonWaitMs), FirstWord::Greeted);
    EXPECT_NE(AdmitServer("S"), nullptr);
    EXPECT_TRUE(m_daemon.IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Kinds, CDaemonListFilesTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<FileKind>& info) { return info.param.pszName; });
