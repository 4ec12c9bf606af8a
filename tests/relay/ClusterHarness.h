#pragma once
// Several relay cores as the nodes of one cluster, with a fake directory (one name table shared by
// every node, with the directory's rules) and fake node links (one queue of messages per pair of
// nodes, in order). Nothing moves until the test pumps: answers, directory events and node
// messages are delivered one at a time, as the real ones would be on each core's thread.

#include "RelayHarness.h"

#include "relay/ClusterMessages.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CClusterTest;

// The cluster's one name table, with the rules every node's directory follows.
struct FakeNameTable {
    std::vector<ClusterClaim> m_claims;
    uint64_t m_nNextOrder = 100;

    bool Taken(const std::string& strName, int32_t nRole) const;
};

class CFakeDirectory : public CClusterDirectory {
public:
    CFakeDirectory(CClusterTest& cluster, std::string strNode) : m_cluster(cluster), m_strNode(std::move(strNode)) {}
    const std::string& NodeName() const override { return m_strNode; }
    void Claim(uint64_t nTicket, const std::string& strName, int32_t nRole, int nDeadlineMs) override;
    void Release(const std::string& strName, int32_t nRole, uint64_t nOrder) override;
    bool CanAdmit() const override { return true; }

    struct ClaimCall {
        uint64_t m_nTicket;
        std::string m_strName;
        int32_t m_nRole;
        int m_nDeadlineMs;
    };
    std::vector<ClaimCall> m_claims;
    std::vector<ClusterClaim> m_releases;
    bool m_bHold = false; // claims wait for the test to answer them

private:
    CClusterTest& m_cluster;
    std::string m_strNode;
};

class CFakeNodeLinks : public CNodeLinks {
public:
    CFakeNodeLinks(CClusterTest& cluster, std::string strNode) : m_cluster(cluster), m_strNode(std::move(strNode)) {}
    void SetNodeAddress(const std::string& strNode, const std::string& strAddress) override
    {
        m_addresses[strNode] = strAddress;
    }
    void ForgetNode(const std::string& strNode) override
    {
        m_addresses.erase(strNode);
        m_forgotten.push_back(strNode);
    }
    bool Send(const std::string& strNode, const NodeMessage& message) override;

    std::map<std::string, std::string> m_addresses;
    std::vector<std::string> m_forgotten;
    std::set<std::string> m_refuseTo; // a queue over its bound
    std::vector<std::pair<std::string, NodeHeader>> m_sent;

private:
    CClusterTest& m_cluster;
    std::string m_strNode;
};

struct ClusterNode {
    std::string m_strName;
    CFakeListener m_listener;
    CFakeTimers m_timers;
    CFakeConsole m_console;
    CFakePresence m_presence;
    CConnectionCounter m_connections;
    std::vector<std::string> m_log;
    std::unique_ptr<CFakeDirectory> m_pDirectory;
    std::unique_ptr<CFakeNodeLinks> m_pLinks;
    std::unique_ptr<CRelayCore> m_pCore;
};

class CClusterTest : public ::testing::Test {
public:
    FakeNameTable m_table;
    // Everything waiting to be delivered, in the order it happened.
    std::deque<std::function<void()>> m_queue;

    void Post(std::function<void()> event) { m_queue.push_back(std::move(event)); }
    ClusterNode& Node(const std::string& strNode) { return *m_nodes.at(strNode); }
    std::vector<std::string> NodeNames() const;
    // Answers a claim as the shared table decides, and tells the other nodes.
    void AnswerClaim(const std::string& strNode, const CFakeDirectory::ClaimCall& call);
    void ReleaseClaim(const std::string& strNode, const std::string& strName, int32_t nRole, uint64_t nOrder);

protected:
    CClusterTest() { MakeCluster({"a", "b"}); }
    void MakeCluster(const std::vector<std::string>& nodes);

    // Delivers everything queued, and what that causes, until nothing is left.
    void Pump();
    ConnectionKey Connect(const std::string& strNode);
    // The message as the connection's thread hands it on (decoded under the link's limit); nothing
    // is pumped.
    void Feed(const std::string& strNode, ConnectionKey nKey, const CPacket& packet);
    void Deliver(const std::string& strNode, ConnectionKey nKey, const CPacket& packet);
    ConnectionKey Admit(const std::string& strNode, const std::string& strName, int32_t nRole);
    void Join(const std::string& strNode, ConnectionKey nKey, const std::string& strServer,
              const std::string& strViewer);
    void Close(const std::string& strNode, ConnectionKey nKey);
    // A node stops: the others hear it is down, its claims purged first.
    void KillNode(const std::string& strNode);
    void CutLink(const std::string& strA, const std::string& strB);

    LinkState& Link(const std::string& strNode, ConnectionKey nKey)
    {
        return *Node(strNode).m_listener.m_links.at(nKey);
    }
    std::vector<CPacket> TakeSent(const std::string& strNode, ConnectionKey nKey);
    bool InTable(const std::string& strNode, ConnectionKey nKey)
    {
        return Node(strNode).m_pCore->Peers().contains(nKey);
    }
    bool Logged(const std::string& strNode, const std::string& strPart);
    bool HasClaim(const std::string& strName, int32_t nRole) const;
    // Node messages from one node to another that passed the fake links, by kind.
    size_t SentAcross(const std::string& strFrom, const std::string& strTo, NodeMessageKind kind) const;

    std::map<std::string, std::unique_ptr<ClusterNode>> m_nodes;
    std::set<std::pair<std::string, std::string>> m_cut; // links down, both directions
};
