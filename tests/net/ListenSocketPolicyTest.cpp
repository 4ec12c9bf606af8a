#include "NetFixture.h"

#include "net/AcceptPolicy.h"

#include <memory>
#include <string>
#include <vector>

namespace {

std::shared_ptr<const CAccessList> List(const std::string& strText)
{
    std::string strError;
    return std::make_shared<const CAccessList>(CAccessList::Parse(strText, strError).value());
}

const IpAddress kLoopback = IpAddress::FromText("127.0.0.1").value();

class ListenSocketPolicyTest : public NetFixture {
public:
    void SetUp() override
    {
        m_limits.m_nListenBacklog = 128; // room for a run of connections while paused
        m_bManualClock = true;           // the log's once a second is the test's second
        NetFixture::SetUp();
        m_pListener->SetAcceptPolicy(&m_policy, [this](const std::string& strLine) { m_log.push_back(strLine); });
    }

    CAcceptPolicy m_policy{1};
    std::vector<std::string> m_log;
};

// The core never hears of a refused connection, so it costs no connection number and no pause.
TEST_F(ListenSocketPolicyTest, ARefusedConnectionIsClosedBeforeTheCoreHearsOfIt)
{
    m_policy.SetDenyList(List("127.0.0.1"));
    CTestClient client(m_pListener->Port());
    ASSERT_TRUE(client.IsConnected());
    ASSERT_TRUE(client.WaitForEof());
    EXPECT_TRUE(client.m_received.empty());
    SpinPending();
    EXPECT_EQ(m_events.m_nAcceptReady, 0);
    EXPECT_EQ(m_policy.Count(AcceptVerdict::Denied), 1u);
    ASSERT_EQ(m_log.size(), 1u);
    EXPECT_EQ(m_log[0], "refused a connection from 127.0.0.1: on the deny list");
}

TEST_F(ListenSocketPolicyTest, AnAdmittedConnectionIsReportedOnceAndAcceptTakesIt)
{
    CTestClient client(m_pListener->Port());
    ASSERT_TRUE(SpinUntil([&] { return m_events.m_nAcceptReady > 0; }));
    m_pListener->PauseAccepting();
    auto pLink = m_pListener->Accept(1);
    ASSERT_NE(pLink, nullptr);
    EXPECT_EQ(pLink->GetRemoteAddress(), "127.0.0.1");
    EXPECT_EQ(m_policy.ConnectionsFrom(kLoopback), 1u);
    // Nothing else was waiting.
    EXPECT_EQ(m_pListener->Accept(2), nullptr);
}

// The limit counts a connection until it closes, whichever side ends it.
TEST_F(ListenSocketPolicyTest, APerAddressPlaceIsFreedWhenItsConnectionEnds)
{
    CTestClient first(m_pListener->Port());
    ASSERT_TRUE(SpinUntil([&] { return m_events.m_nAcceptReady > 0; }));
    auto pLink = m_pListener->Accept(1);
    ASSERT_NE(pLink, nullptr);

    CTestClient second(m_pListener->Port());
    ASSERT_TRUE(second.WaitForEof());
    EXPECT_EQ(m_events.m_nAcceptReady, 1);
    EXPECT_EQ(m_policy.Count(AcceptVerdict::TooManyFromAddress), 1u);

    pLink->End();
    EXPECT_EQ(m_policy.ConnectionsFrom(kLoopback), 0u);
    CTestClient third(m_pListener->Port());
    ASSERT_TRUE(SpinUntil([&] { return m_events.m_nAcceptReady > 1; }));
    EXPECT_NE(m_pListener->Accept(2), nullptr);
}

// More refusals than one wake-up handles: the rest are closed on the next passes, none is left
// hanging and none reaches the core.
TEST_F(ListenSocketPolicyTest, ARunOfRefusalsIsClosedOverSeveralPasses)
{
    m_policy.SetDenyList(List("127.0.0.1"));
    m_pListener->PauseAccepting();
    std::vector<std::unique_ptr<CTestClient>> clients;
    for (int i = 0; i < 100; ++i)
        clients.push_back(std::make_unique<CTestClient>(m_pListener->Port()));
    m_pListener->ResumeAccepting();
    for (auto& pClient : clients)
        ASSERT_TRUE(pClient->WaitForEof());
    SpinPending();
    EXPECT_EQ(m_events.m_nAcceptReady, 0);
    EXPECT_EQ(m_policy.Count(AcceptVerdict::Denied), 100u);
    // One line for the run, not one per connection.
    EXPECT_EQ(m_log.size(), 1u);
}

// The next refusal a second later says how many were held back.
TEST_F(ListenSocketPolicyTest, TheNextRefusalLineCountsThoseNotLogged)
{
    m_policy.SetDenyList(List("127.0.0.1"));
    for (int i = 0; i < 3; ++i) {
        CTestClient client(m_pListener->Port());
        ASSERT_TRUE(client.WaitForEof());
    }
    m_clock.Advance(std::chrono::seconds(1));
    CTestClient last(m_pListener->Port());
    ASSERT_TRUE(last.WaitForEof());
    SpinPending();
    ASSERT_EQ(m_log.size(), 2u);
    EXPECT_EQ(m_log[1], "refused a connection from 127.0.0.1: on the deny list (2 more like it not logged)");
}

} // namespace
