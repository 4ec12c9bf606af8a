// The vexa-peer program end to end against the stand-in relay: what it prints and how it exits.

#include "FakeRelay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The outcome of one run of the program. An exit status lies between 0 and 255, so -1 cannot be
// mistaken for one: it means the program was not started or did not exit normally.
struct ToolRun {
    int nStatus = -1;
    std::string strOutput; // standard output and standard error together
};

// Runs the program through the shell and blocks until it ends. The shell splits strArgs, so an
// argument with spaces or special characters would need quoting by the caller.
ToolRun RunTool(const std::string& strArgs)
{
    ToolRun run;
    const std::string strCommand = std::string(VEXA_PEER_PATH) + " " + strArgs + " 2>&1";
    FILE* pPipe = ::popen(strCommand.c_str(), "r");
    if (!pPipe)
        return run;
    char sz[4096];
    size_t nRead = 0;
    // Reads to end of file before pclose, so output longer than the buffer is collected whole and
    // the program does not find its pipe closed while still writing.
    while ((nRead = std::fread(sz, 1, sizeof sz, pPipe)) > 0)
        run.strOutput.append(sz, nRead);
    const int nWait = ::pclose(pPipe);
    // pclose returns a wait status, not the exit code, so the code has to be extracted; a program
    // ended by a signal has none and gives -1.
    run.nStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : -1;
    return run;
}

// Names the environment variable instead of the password, which therefore stays off the command
// line. The variable is set by the fixture below, so callers must be tests of that fixture.
std::string Login(uint16_t nPort)
{
    return "--port " + std::to_string(nPort) + " --password-env VEXA_PEER_TEST_PASSWORD --name me --role server";
}

class PeerTool : public ::testing::Test {
protected:
    // Runs before each test, and the program started by popen inherits the variable.
    void SetUp() override { ::setenv("VEXA_PEER_TEST_PASSWORD", "wemb", 1); }
};

TEST_F(PeerTool, PrintsEveryMessageThenTheRelaysClose)
{
    FakeRelayScript script;
    script.m_nConnection = 99;
    script.m_nCloseAfterFrames = 2; // the login and the text come back, then the relay closes
    CFakeRelay relay(script);
    const ToolRun run = RunTool(Login(relay.Port()) + " --send-text me:hello --wait-ms 5000");
    EXPECT_EQ(run.nStatus, 0) << run.strOutput;
    // The search starts at a closing bracket, so whatever the line prints before it does not
    // matter.
    const size_t nWelcome = run.strOutput.find("] PK_WELCOME connection=99");
    const size_t nLogin = run.strOutput.find("] PK_LOGIN name=\"me\"");
    const size_t nText = run.strOutput.find("] PK_SERVER_TEXT server=\"me\" info=\"hello\"");
    const size_t nClosed = run.strOutput.find("] closed by relay");
    // These must be ASSERTs: npos is the largest size_t, so a missing close line would otherwise
    // pass the comparison nText < nClosed.
    ASSERT_NE(nWelcome, std::string::npos) << run.strOutput;
    ASSERT_NE(nLogin, std::string::npos) << run.strOutput;
    ASSERT_NE(nText, std::string::npos) << run.strOutput;
    ASSERT_NE(nClosed, std::string::npos) << run.strOutput;
    EXPECT_LT(nWelcome, nLogin);
    EXPECT_LT(nLogin, nText);
    EXPECT_LT(nText, nClosed);
    EXPECT_EQ(run.strOutput.find("wemb"), std::string::npos) << "the password was printed";
}

TEST_F(PeerTool, ExitStatusTellsWhatWentWrong)
{
    // Three statuses are told apart: 0 for success, 1 when an expected message did not come, and 2
    // for a command line that was refused.
    const struct {
        const char* pszFault;
        std::string strArgs; // after the login options
        int nStatus;
    } cases[] = {
        {"an expected message that came counted as missing", "--expect PK_LOGIN --wait-ms 5000", 0},
        {"an expected message that never came counted as received", "--expect server_list --wait-ms 100", 1},
        {"a wrong command line run anyway", "--send-text nocolon", 2},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.pszFault);
        FakeRelayScript script;
        // The login is the one frame that comes back before the close, and it is what satisfies
        // --expect PK_LOGIN.
        script.m_nCloseAfterFrames = 1;
        CFakeRelay relay(script);
        const ToolRun run = RunTool(Login(relay.Port()) + " " + row.strArgs);
        EXPECT_EQ(run.nStatus, row.nStatus) << run.strOutput;
    }
}

TEST_F(PeerTool, AnOptionErrorNamesTheOptionAndPointsToHelp)
{
    // No relay is started, because the program must give up on the port before it tries to
    // connect.
    const ToolRun run = RunTool("--port 99999999999999 --digest d --name n --role 0");
    EXPECT_EQ(run.nStatus, 2) << run.strOutput;
    EXPECT_NE(run.strOutput.find("vexa-peer: --port: "), std::string::npos) << run.strOutput;
    EXPECT_NE(run.strOutput.find("Run with --help for more information."), std::string::npos) << run.strOutput;
    EXPECT_EQ(run.strOutput.find("Actions, done in the order given"), std::string::npos)
        << "the whole usage was printed instead of the error";
}

TEST_F(PeerTool, AFailedConnectExitsWithOne)
{
    // A bound socket that does not listen holds the port and refuses connections to it.
    const int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nSize = sizeof address;
    ASSERT_EQ(::bind(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The port was left at 0, so bind chose a free one; it has to be read back to learn which.
    ASSERT_EQ(::getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nSize), 0);
    // The socket stays open during the run, so no other program can take the port and start
    // accepting connections on it.
    const ToolRun run = RunTool(Login(ntohs(address.sin_port)) + " --connect-timeout-ms 5000");
    ::close(nFd);
    EXPECT_EQ(run.nStatus, 1) << run.strOutput;
    // Status 1 is also used for a missing message, so the text is what shows that the connect
    // failed.
    EXPECT_NE(run.strOutput.find("cannot connect"), std::string::npos) << run.strOutput;
}

} // namespace
