#pragma once
// Directories on a real nats-server for the tests: each with its events recorded as the core
// would get them (on this thread, through Qt's event loop), waits that spin that loop up to a
// generous deadline, and a claim that waits for its answer.

#include "NatsServer.h"
#include "cluster/NatsDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// A node's clock the test moves: the steady clock, put forward by a jump, or held still.
class CJumpClock : public CClusterClock {
public:
    int64_t NowMs() const override;
    void Jump(int64_t nMs) { m_nOffsetMs += nMs; }
    // Holds the clock where it is now; Set moves a held clock.
    int64_t Hold();
    void Set(int64_t nNowMs) { m_nHeldMs.store(nNowMs); }

private:
    CSteadyClusterClock m_steady;
    std::atomic<int64_t> m_nOffsetMs{0};
    std::atomic<int64_t> m_nHeldMs{-1};
};

struct ClaimAnswer {
    ClaimResult m_result = ClaimResult::Unavailable;
    uint64_t m_nOrder = 0;
};

class CRecordingEvents : public CClusterDirectoryEvents {
public:
    void OnClaimAnswered(uint64_t nTicket, ClaimResult result, uint64_t nOrder) override;
    void OnRemoteClaim(const ClusterClaim& claim) override;
    void OnRemoteRelease(const ClusterClaim& claim) override;
    void OnClaimLost(const ClusterClaim& claim) override { m_lost.push_back(claim); }
    void OnNodeUp(const std::string& strNode, const std::string& strLinkAddress) override;
    void OnNodeDown(const std::string& strNode) override;
    void OnAdmittingChanged(bool bCanAdmit) override { m_admitting.push_back(bCanAdmit); }

    bool HasRemote(int32_t nRole, const std::string& strName) const { return m_remote.count({nRole, strName}) != 0; }
    // The remote claim held now (an empty one when there is none).
    ClusterClaim Remote(int32_t nRole, const std::string& strName) const;
    // "role name@order node, ..." of the remote claims held now, for a failing test's message.
    std::string Describe() const;

    std::map<uint64_t, std::vector<ClaimAnswer>> m_answers; // every answer per ticket
    std::map<uint64_t, size_t> m_nRemoteWhenAnswered;       // remote claims held at the last answer
    // Remote claims held now, by role and name.
    std::map<std::pair<int32_t, std::string>, ClusterClaim> m_remote;
    std::vector<ClusterClaim> m_lost;
    std::map<std::string, std::string> m_upNodes; // node -> link address
    std::vector<std::string> m_downNodes;
    std::vector<bool> m_admitting;
    int m_nProblems = 0; // events that one relay's core would find impossible
};

class DirectoryTest : public ::testing::Test {
protected:
    struct Node {
        CRecordingEvents m_events;
        std::unique_ptr<CNatsDirectory> m_pDirectory;
        CNatsDirectory& operator*() { return *m_pDirectory; }
        CNatsDirectory* operator->() { return m_pDirectory.get(); }
    };

    void SetUp() override;

    ClusterSettings Settings(const std::string& strNode, int nLeaseMs = 1000) const;
    // Starts a node; fails the test when it does not start.
    std::unique_ptr<Node> StartNode(const std::string& strNode, int nLeaseMs = 1000,
                                    const CClusterClock* pClock = nullptr);
    std::unique_ptr<Node> MakeNode(const ClusterSettings& settings, const CClusterClock* pClock = nullptr);

    // Spins the event loop until the condition holds or nTimeoutMs passed; the condition's value.
    static bool WaitUntil(const std::function<bool()>& condition, int nTimeoutMs = 15000);
    // Claims and waits for the answer (Unavailable with nOrder 0 when none came).
    ClaimAnswer ClaimNow(Node& node, const std::string& strName, int32_t nRole, int nDeadlineMs = 5000);
    uint64_t NextTicket() { return ++m_nTicket; }

    CNatsServer m_nats;
    std::string m_strBucket;
    uint64_t m_nTicket = 0;
};
