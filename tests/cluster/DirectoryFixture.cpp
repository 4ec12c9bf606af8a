#include "DirectoryFixture.h"

#include <QCoreApplication>

#include <chrono>
#include <thread>

int64_t CJumpClock::NowMs() const
{
    const int64_t nHeld = m_nHeldMs.load();
    return nHeld >= 0 ? nHeld : m_steady.NowMs() + m_nOffsetMs.load();
}

int64_t CJumpClock::Hold()
{
    const int64_t nNow = NowMs();
    m_nHeldMs.store(nNow);
    return nNow;
}

ClusterClaim CRecordingEvents::Remote(int32_t nRole, const std::string& strName) const
{
    auto it = m_remote.find({nRole, strName});
    return it == m_remote.end() ? ClusterClaim{} : it->second;
}

std::string CRecordingEvents::Describe() const
{
    std::string strText;
    for (const auto& [key, claim] : m_remote)
        strText += (strText.empty() ? "" : ", ") + std::to_string(key.first) + " " + key.second + "@" +
                   std::to_string(claim.m_nOrder) + " " + claim.m_strNode;
    return strText.empty() ? "nothing" : strText;
}

void CRecordingEvents::OnClaimAnswered(uint64_t nTicket, ClaimResult result, uint64_t nOrder)
{
    m_answers[nTicket].push_back({result, nOrder});
    m_nRemoteWhenAnswered[nTicket] = m_remote.size();
}

void CRecordingEvents::OnRemoteClaim(const ClusterClaim& claim)
{
    const auto key = std::make_pair(claim.m_nRole == 0 ? 0 : 1, claim.m_strName);
    if (m_remote.count(key) != 0)
        ++m_nProblems; // a second holder of one name and role
    m_remote[key] = claim;
}

void CRecordingEvents::OnRemoteRelease(const ClusterClaim& claim)
{
    const auto key = std::make_pair(claim.m_nRole == 0 ? 0 : 1, claim.m_strName);
    auto it = m_remote.find(key);
    if (it == m_remote.end() || it->second.m_nOrder != claim.m_nOrder || it->second.m_strNode != claim.m_strNode) {
        ++m_nProblems; // released what was never claimed
        return;
    }
    m_remote.erase(it);
}

void CRecordingEvents::OnNodeUp(const std::string& strNode, const std::string& strLinkAddress)
{
    m_upNodes[strNode] = strLinkAddress;
}

void CRecordingEvents::OnNodeDown(const std::string& strNode)
{
    if (m_upNodes.erase(strNode) == 0)
        ++m_nProblems;
    m_downNodes.push_back(strNode);
}

void DirectoryTest::SetUp()
{
    if (!CNatsServer::Installed())
        GTEST_SKIP() << CNatsServer::kMissing;
    ASSERT_TRUE(m_nats.Start()) << m_nats.Error();
    m_strBucket = "test-names";
}

ClusterSettings DirectoryTest::Settings(const std::string& strNode, int nLeaseMs) const
{
    ClusterSettings settings;
    settings.m_strUrls = m_nats.Url();
    settings.m_strNodeName = strNode;
    settings.m_nLeaseMs = nLeaseMs;
    settings.m_strLinkAddress = ":7000";
    settings.m_strBucket = m_strBucket;
    settings.m_nRequestTimeoutMs = 1000;
    return settings;
}

std::unique_ptr<DirectoryTest::Node> DirectoryTest::MakeNode(const ClusterSettings& settings,
                                                             const CClusterClock* pClock)
{
    auto pNode = std::make_unique<Node>();
    pNode->m_pDirectory = std::make_unique<CNatsDirectory>(settings, pNode->m_events, pClock);
    return pNode;
}

std::unique_ptr<DirectoryTest::Node> DirectoryTest::StartNode(const std::string& strNode, int nLeaseMs,
                                                              const CClusterClock* pClock)
{
    auto pNode = MakeNode(Settings(strNode, nLeaseMs), pClock);
    const ClusterStart start = (*pNode)->Start();
    EXPECT_EQ(start.m_result, ClusterStart::Result::Started) << start.m_strMessage;
    // The first event it sends: it may admit.
    EXPECT_TRUE(WaitUntil([&] { return (*pNode)->CanAdmit() && !pNode->m_events.m_admitting.empty(); }));
    return pNode;
}

bool DirectoryTest::WaitUntil(const std::function<bool()>& condition, int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

ClaimAnswer DirectoryTest::ClaimNow(Node& node, const std::string& strName, int32_t nRole, int nDeadlineMs)
{
    const uint64_t nTicket = NextTicket();
    node->Claim(nTicket, strName, nRole, nDeadlineMs);
    if (!WaitUntil([&] { return node.m_events.m_answers.count(nTicket) != 0; }, nDeadlineMs + 15000))
        return {};
    return node.m_events.m_answers[nTicket].front();
}
