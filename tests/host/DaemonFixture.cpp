/*
 * Gives the daemon tests their shared steps: start the relay with a password file, log peers in,
 * poll the profile and check how connections and the process end. StartDaemon must come first,
 * because it stores the port that both Admit methods connect to. Admission returns a peer only
 * once the relay has visibly acted on the login, so a test can go on without sleeping. Failures
 * are recorded as non-fatal, and callers check the returned port or pointer themselves.
 */
#include "DaemonFixture.h"

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <thread>

void CDaemonTest::TearDown()
{
    // A daemon that has already exited skips the exit check, but its stderr is still searched
    // below.
    if (m_daemon.IsRunning()) {
        m_daemon.Signal(SIGTERM);
        EXPECT_TRUE(ExitedWith(m_daemon.WaitForExit(kDaemonWaitMs), 0)) << m_daemon.FailureText();
    }
    const std::string strErr = m_daemon.Stderr();
    EXPECT_EQ(strErr.find("Sanitizer"), std::string::npos) << strErr;
    EXPECT_EQ(strErr.find("runtime error:"), std::string::npos) << strErr;
}

uint16_t CDaemonTest::StartDaemon(std::vector<std::string> args)
{
    args.insert(args.begin(), {"--password-file", PasswordFile(kRelayPassword)});
    m_nPort = m_daemon.StartListening(args);
    EXPECT_NE(m_nPort, 0) << m_daemon.FailureText();
    return m_nPort;
}

std::string CDaemonTest::PasswordFile(const std::string& strPassword, const std::string& strName)
{
    const std::string strPath = m_dir.File(strName);
    EXPECT_TRUE(WriteTextFile(strPath, strPassword + "\n"));
    // As an operator keeps a secret: the owner's alone.
    EXPECT_EQ(chmod(strPath.c_str(), 0600), 0);
    return strPath;
}

bool CDaemonTest::WaitForSection(const std::string& strSection, const std::optional<std::vector<std::string>>& lines,
                                 int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        // An absent section equals only nullopt, not an empty list of lines. Comparing before the
        // deadline check means even a timeout of 0 looks once.
        if (SectionLines(Profile(), strSection) == lines)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // The profile is a plain file: looked at again after a short pause.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::unique_ptr<CTestPeer> CDaemonTest::AdmitServer(const std::string& strName, const std::string& strPassword)
{
    std::string strError;
    auto pPeer = ConnectAndLogin(kRelayHost, m_nPort, strName, 0, strPassword, kDaemonWaitMs, &strError);
    EXPECT_NE(pPeer, nullptr) << strName << ": " << strError << "\n" << m_daemon.FailureText();
    // The peer's own login result does not show that the relay has listed it, so the console line
    // is awaited. The closing semicolon keeps "S" from matching a server named "S2".
    if (pPeer && !m_daemon.WaitForStdout("server added: " + strName + ";", kDaemonWaitMs)) {
        ADD_FAILURE() << strName << " not admitted\n" << m_daemon.FailureText();
        return nullptr;
    }
    return pPeer;
}

std::unique_ptr<CTestPeer> CDaemonTest::AdmitViewer(const std::string& strName, std::vector<std::string>* pNames,
                                                    const std::string& strPassword)
{
    std::string strError;
    auto pPeer = ConnectAndLogin(kRelayHost, m_nPort, strName, 1, strPassword, kDaemonWaitMs, &strError);
    EXPECT_NE(pPeer, nullptr) << strName << ": " << strError << "\n" << m_daemon.FailureText();
    if (!pPeer)
        return nullptr;
    const auto list = pPeer->Receive(kDaemonWaitMs);
    if (!list || list->m_nKind != PK_SERVER_LIST) {
        ADD_FAILURE() << strName << " got no server list (" << WaitResultName(pPeer->LastWait()) << ")\n"
                      << m_daemon.FailureText();
        return nullptr;
    }
    if (pNames)
        *pNames = list->m_names;
    return pPeer;
}

void ExpectEnded(CTestPeer& peer, const std::string& strWho, int nTimeoutMs)
{
    SCOPED_TRACE(strWho);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        // The time left is worked out afresh each round, so a stream of frames cannot extend the
        // wait: after 1200 of 5000 ms, 3800 remain. Past the deadline it is held at 0.
        const int nLeft = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (peer.ReceiveFrame(nLeft > 0 ? nLeft : 0))
            continue;
        // No frame can also mean a timeout, so only the Closed result passes.
        EXPECT_EQ(peer.LastWait(), WaitResult::Closed) << "the relay did not end the connection";
        return;
    }
}
