#pragma once
// Two or three real vexa-relayd nodes on one NATS server (JetStream on loopback, a store of its
// own), each in its own folder with its own port and admin endpoint, and peers that speak to them
// as servers and viewers would.

#include "DaemonProcess.h"
#include "NatsServer.h"
#include "TempDir.h"

#include "testpeer/TestPeer.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr int kNodeWaitMs = 10000;
inline constexpr int kLeaseMs = 1000;
inline const std::string kNodePassword = "cluster pw";

struct ClusterTestNode {
    std::unique_ptr<CTempDir> m_pDir;
    std::unique_ptr<CDaemonProcess> m_pDaemon;
    uint16_t m_nPort = 0;
    uint16_t m_nAdminPort = 0;
};

class CClusterNodesTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts a node and waits until it listens; false (with the reason added as a failure) when it
    // did not.
    bool StartNode(const std::string& strNode, std::vector<std::string> extra = {});
    // Waits until every node started so far has its link up to every other one.
    bool WaitForLinks();
    std::vector<std::string> NodeArgs(const std::string& strNode, const std::string& strDir) const;
    ClusterTestNode& Node(const std::string& strNode) { return m_nodes.at(strNode); }
    CDaemonProcess& Daemon(const std::string& strNode) { return *m_nodes.at(strNode).m_pDaemon; }
    uint16_t Port(const std::string& strNode) { return m_nodes.at(strNode).m_nPort; }
    std::string Failure();

    // A peer that has logged in and been admitted: a viewer with its server list (in pNames), a
    // server once its node has printed it. Null (a failure added) otherwise.
    std::unique_ptr<CTestPeer> Server(const std::string& strNode, const std::string& strName);
    std::unique_ptr<CTestPeer> Viewer(const std::string& strNode, const std::string& strName,
                                      std::vector<std::string>* pNames = nullptr);
    // A login that the cluster must refuse: its connection is closed without a word.
    bool Refused(const std::string& strNode, const std::string& strName, int32_t nRole);
    int HealthStatus(const std::string& strNode);

    CNatsServer m_nats;
    CTempDir m_shared;
    std::string m_strSecretFile;
    std::string m_strPasswordFile;
    std::map<std::string, ClusterTestNode> m_nodes;
};

// The next message of the kind within the wait; others are dropped.
std::optional<CPacket> Expect(CTestPeer& peer, uint8_t nKind, int nTimeoutMs = kNodeWaitMs);
void ExpectClosed(CTestPeer& peer, const std::string& strWho, int nTimeoutMs = kNodeWaitMs);
