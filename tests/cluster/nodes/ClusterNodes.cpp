/*
 * Starts relay nodes as child processes against one NATS server and gives the tests peers that are
 * already logged in and admitted. SetUp starts NATS and writes the files the nodes share;
 * StartNode then adds nodes to m_nodes, which the other helpers look up by name. The helpers learn
 * what a node did from its standard output, its standard error and its admin endpoint, and they
 * add a test failure with the logs when a wait runs out. TearDown ends the nodes that still run
 * and checks that they ended well.
 */
#include "ClusterNodes.h"

#include "HttpProbe.h"

#include "support/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <thread>

void CClusterNodesTest::SetUp()
{
    // A skip or a failed assertion here keeps the test body from running; TearDown then finds
    // m_nodes empty.
    if (!CNatsServer::Installed())
        GTEST_SKIP() << CNatsServer::kMissing;
    ASSERT_TRUE(m_nats.Start()) << m_nats.Error();
    m_strSecretFile = m_shared.File("secret");
    ASSERT_TRUE(WriteTextFile(m_strSecretFile, "a cluster secret of the tests\n"));
    // The daemon refuses a secret that everyone may read, so the mode must not be left to the
    // umask.
    chmod(m_strSecretFile.c_str(), 0600);
    m_strPasswordFile = m_shared.File("password");
    ASSERT_TRUE(WriteTextFile(m_strPasswordFile, kNodePassword + "\n"));
}

void CClusterNodesTest::TearDown()
{
    for (auto& [strNode, node] : m_nodes) {
        // Nodes a test has killed have no clean exit to check.
        if (!node.m_pDaemon->IsRunning())
            continue;
        node.m_pDaemon->Signal(SIGTERM);
        EXPECT_TRUE(ExitedWith(node.m_pDaemon->WaitForExit(kNodeWaitMs), 0))
            << strNode << ": " << node.m_pDaemon->FailureText();
        // Reports of a sanitizer build count as failures even when the exit status is 0.
        const std::string strErr = node.m_pDaemon->Stderr();
        EXPECT_EQ(strErr.find("Sanitizer"), std::string::npos) << strErr;
        EXPECT_EQ(strErr.find("runtime error:"), std::string::npos) << strErr;
    }
}

// The admin endpoint asks for port 0, so nodes do not collide; StartNode reads the real port from
// the output.
std::vector<std::string> CClusterNodesTest::NodeArgs(const std::string& strNode, const std::string& strDir) const
{
    return {"--password-file",
            m_strPasswordFile,
            "--profile",
            strDir + "/node.INI",
            "--cluster",
            m_nats.Url(),
            "--node-name",
            strNode,
            "--cluster-secret-file",
            m_strSecretFile,
            "--cluster-lease-ms",
            std::to_string(kLeaseMs),
            "--accept-pause-ms",
            "0",
            "--admin-listen",
            "127.0.0.1:0"};
}

// The node enters m_nodes only once both ports are known. One that fails on the way is destroyed
// here, which is why its output goes into the failure message first.
bool CClusterNodesTest::StartNode(const std::string& strNode, std::vector<std::string> extra)
{
    ClusterTestNode node;
    node.m_pDir = std::make_unique<CTempDir>();
    node.m_pDaemon = std::make_unique<CDaemonProcess>(node.m_pDir->Path());
    std::vector<std::string> args = NodeArgs(strNode, node.m_pDir->Path());
    args.insert(args.end(), extra.begin(), extra.end());
    node.m_nPort = node.m_pDaemon->StartListening(args, kNodeWaitMs);
    if (node.m_nPort == 0) {
        ADD_FAILURE() << strNode << " did not start\n" << node.m_pDaemon->FailureText();
        return false;
    }
    const std::string strAdmin = "admin endpoint on port ";
    if (!node.m_pDaemon->WaitForStdout(strAdmin, kNodeWaitMs)) {
        ADD_FAILURE() << strNode << " has no admin endpoint\n" << node.m_pDaemon->FailureText();
        return false;
    }
    const std::string strOut = node.m_pDaemon->Stdout();
    // stoul stops at the first character that is no digit, so text after the number does no harm:
    // "admin endpoint on port 40123" gives 40123.
    node.m_nAdminPort = static_cast<uint16_t>(std::stoul(strOut.substr(strOut.find(strAdmin) + strAdmin.size())));
    m_nodes[strNode] = std::move(node);
    return true;
}

bool CClusterNodesTest::WaitForLinks()
{
    for (auto& [strNode, node] : m_nodes) {
        for (auto& [strOther, other] : m_nodes) {
            // Both directions of a pair are checked, each in its own node's log: three nodes make
            // six waits. Nodes that no longer run are left out.
            if (strOther == strNode || !node.m_pDaemon->IsRunning() || !other.m_pDaemon->IsRunning())
                continue;
            if (!node.m_pDaemon->WaitForStderr("link to node \"" + strOther + "\" is up", kNodeWaitMs)) {
                ADD_FAILURE() << strNode << " has no link to " << strOther << "\n" << Failure();
                return false;
            }
        }
    }
    return true;
}

std::string CClusterNodesTest::Failure()
{
    std::string strText;
    for (auto& [strNode, node] : m_nodes)
        strText += "=== " + strNode + ": " + node.m_pDaemon->FailureText() + "\n";
    return strText + "=== nats:\n" + m_nats.Log();
}

// Logs in with role 0. An admitted server is sent nothing, so the line its node prints is the sign
// to wait for.
std::unique_ptr<CTestPeer> CClusterNodesTest::Server(const std::string& strNode, const std::string& strName)
{
    std::string strError;
    auto pPeer = ConnectAndLogin("127.0.0.1", Port(strNode), strName, 0, kNodePassword, kNodeWaitMs, &strError);
    if (!pPeer) {
        ADD_FAILURE() << strName << ": " << strError;
        return nullptr;
    }
    // The semicolon ends the name, so a line about S10 does not pass for S1.
    if (!Daemon(strNode).WaitForStdout("server added: " + strName + ";", kNodeWaitMs)) {
        ADD_FAILURE() << "server " << strName << " not admitted on " << strNode << "\n" << Failure();
        return nullptr;
    }
    return pPeer;
}

// Logs in with role 1. The server list must be the first message; anything else, or silence, is a
// failure.
std::unique_ptr<CTestPeer> CClusterNodesTest::Viewer(const std::string& strNode, const std::string& strName,
                                                     std::vector<std::string>* pNames)
{
    std::string strError;
    auto pPeer = ConnectAndLogin("127.0.0.1", Port(strNode), strName, 1, kNodePassword, kNodeWaitMs, &strError);
    if (!pPeer) {
        ADD_FAILURE() << strName << ": " << strError;
        return nullptr;
    }
    const auto list = pPeer->Receive(kNodeWaitMs);
    if (!list || list->m_nKind != PK_SERVER_LIST) {
        ADD_FAILURE() << "viewer " << strName << " got no server list on " << strNode << " ("
                      << WaitResultName(pPeer->LastWait()) << ")\n"
                      << Failure();
        return nullptr;
    }
    if (pNames)
        *pNames = list->m_names;
    return pPeer;
}

// True only if the connection closed with no server list before it. A server that is admitted
// hears nothing, so for role 0 the wait runs out and the result is false. It is also false when
// ConnectAndLogin gives no peer.
bool CClusterNodesTest::Refused(const std::string& strNode, const std::string& strName, int32_t nRole)
{
    auto pPeer = ConnectAndLogin("127.0.0.1", Port(strNode), strName, nRole, kNodePassword, kNodeWaitMs);
    if (!pPeer)
        return false;
    while (auto packet = pPeer->Receive(kNodeWaitMs)) {
        if (packet->m_nKind == PK_SERVER_LIST)
            return false; // admitted
    }
    return pPeer->LastWait() == WaitResult::Closed;
}

int CClusterNodesTest::HealthStatus(const std::string& strNode)
{
    const auto answer = HttpGet(std::to_string(Node(strNode).m_nAdminPort), "/healthz", kNodeWaitMs);
    // 0 stands for no answer, so loops that wait for 200 or 503 simply ask again.
    return answer ? answer->m_nStatus : 0;
}

// The failure added here does not end the test: the caller must check the result before using it.
std::optional<CPacket> Expect(CTestPeer& peer, uint8_t nKind, int nTimeoutMs)
{
    std::optional<CPacket> packet = peer.ReceiveKind(nKind, nTimeoutMs);
    EXPECT_TRUE(packet) << "no message of kind " << int(nKind) << " (" << WaitResultName(peer.LastWait()) << ")";
    return packet;
}

// Frames that still arrive are read and dropped, as the close comes behind them. The time left
// shrinks with each: after 3000 of 10000 ms the next wait is 7000.
void ExpectClosed(CTestPeer& peer, const std::string& strWho, int nTimeoutMs)
{
    SCOPED_TRACE(strWho);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        const int nLeft = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (peer.ReceiveFrame(nLeft > 0 ? nLeft : 0))
            continue;
        EXPECT_EQ(peer.LastWait(), WaitResult::Closed) << "the relay did not end the connection";
        return;
    }
}
