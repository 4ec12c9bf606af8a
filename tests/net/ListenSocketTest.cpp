#include "NetFixture.h"

#include <sched.h>
#include <sys/socket.h>

#include <algorithm>

namespace {

using ListenSocketTest = NetFixture;

TEST_F(ListenSocketTest, PortZeroPicksAFreePort)
{
    EXPECT_TRUE(m_pListener->IsListening());
    EXPECT_NE(m_pListener->Port(), 0);
}

TEST_F(ListenSocketTest, PortInUseFailsWithAMessage)
{
    CListenSocket second(m_events, *m_pHub);
    std::string strError;
    EXPECT_FALSE(second.Listen(m_pListener->Port(), strError));
    EXPECT_FALSE(strError.empty());
    EXPECT_FALSE(second.IsListening());
}

// A restart right after Stop must not fail because the connections just ended linger on the port.
TEST_F(ListenSocketTest, ListensAgainOnThePortOfEndedConnections)
{
    uint16_t nPort = m_pListener->Port();
    Connect(1)->End(); // the relay side closes first, so its end of the connection waits in TIME_WAIT
    ASSERT_TRUE(Client(1).WaitForEof());
    m_pListener->Close();
    EXPECT_FALSE(m_pListener->IsListening());
    std::string strError;
    EXPECT_TRUE(m_pListener->Listen(nPort, strError)) << strError;
    EXPECT_EQ(m_pListener->Port(), nPort);
}

TEST_F(ListenSocketTest, PauseStopsAcceptReadyAndResumeRestartsIt)
{
    m_pListener->PauseAccepting();
    CTestClient client(m_pListener->Port());
    ASSERT_TRUE(client.IsConnected());
    SpinPending();
    SpinPending();
    EXPECT_EQ(m_events.m_nAcceptReady, 0);

    m_pListener->ResumeAccepting();
    EXPECT_TRUE(SpinUntil([&] { return m_events.m_nAcceptReady > 0; }));
    EXPECT_NE(m_pListener->Accept(1), nullptr);
}

// The core pauses at every accept; with several connections waiting each accept must take exactly
// one of them, in the order they came.
TEST_F(ListenSocketTest, EachAcceptTakesExactlyOneWaitingConnection)
{
    m_pListener->PauseAccepting();
    std::vector<std::unique_ptr<CTestClient>> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(std::make_unique<CTestClient>(m_pListener->Port()));

    std::vector<std::unique_ptr<CPeerLink>> accepted;
    int nAcceptedPerReady = 0;
    m_events.m_onAcceptReady = [&] {
        m_pListener->PauseAccepting();
        nAcceptedPerReady = 0;
        if (auto pLink = m_pListener->Accept(accepted.size() + 1)) {
            accepted.push_back(std::move(pLink));
            ++nAcceptedPerReady;
        }
    };
    for (size_t nWanted = 1; nWanted <= clients.size(); ++nWanted) {
        m_pListener->ResumeAccepting();
        ASSERT_TRUE(SpinUntil([&] { return accepted.size() >= nWanted; }));
        SpinPending();
        EXPECT_EQ(accepted.size(), nWanted) << "one notification, one connection";
        EXPECT_EQ(nAcceptedPerReady, 1);
    }
    EXPECT_EQ(m_pListener->Accept(99), nullptr) << "nothing is left waiting";

    // Accept order is connect order: what the nth link sends reaches the nth client.
    for (size_t i = 0; i < accepted.size(); ++i)
        accepted[i]->SendFrame(MakeFrame(1, static_cast<uint8_t>(i)));
    for (size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(clients[i]->ReadUntil(5));
        EXPECT_EQ(clients[i]->m_received, *MakeFrame(1, static_cast<uint8_t>(i)));
    }
}

TEST_F(ListenSocketTest, PauseResumeAndAcceptOnAClosedListenerDoNothing)
{
    m_pListener->Close();
    m_pListener->PauseAccepting();
    m_pListener->ResumeAccepting();
    EXPECT_EQ(m_pListener->Accept(1), nullptr);
    EXPECT_FALSE(m_pListener->IsListening());
    SpinPending();
    EXPECT_EQ(m_events.m_nAcceptReady, 0);
}

// The core may stop the relay from inside the accept notification.
TEST_F(ListenSocketTest, ClosingInsideAcceptReadyIsSafe)
{
    m_events.m_onAcceptReady = [&] { m_pListener->Close(); };
    CTestClient client(m_pListener->Port());
    ASSERT_TRUE(SpinUntil([&] { return m_events.m_nAcceptReady > 0; }));
    SpinPending();
    EXPECT_EQ(m_events.m_nAcceptReady, 1);
    EXPECT_FALSE(m_pListener->IsListening());
}

TEST_F(ListenSocketTest, LocalAddressOfALoopbackConnectionIsDottedDecimal)
{
    CIoLink* pSocket = Connect(1);
    EXPECT_EQ(pSocket->GetLocalAddress(), "127.0.0.1");
    pSocket->End();
    EXPECT_EQ(pSocket->GetLocalAddress(), "");
}

} // namespace

namespace {

// One thread fewer than the CPUs the process may use, between 1 and 16.
TEST(IoThreadCount, DefaultFollowsTheCpusThisProcessMayUse)
{
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    std::vector<int> cpus;
    for (int nCpu = 0; nCpu < CPU_SETSIZE; ++nCpu) {
        if (CPU_ISSET(nCpu, &original))
            cpus.push_back(nCpu);
    }
    for (size_t nAllowed : {size_t{1}, size_t{2}, size_t{3}, cpus.size()}) {
        if (nAllowed > cpus.size())
            continue;
        SCOPED_TRACE(nAllowed);
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        for (size_t i = 0; i < nAllowed; ++i)
            CPU_SET(cpus[i], &allowed);
        ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
        EXPECT_EQ(CIoHub::DefaultThreadCount(), std::clamp(static_cast<int>(nAllowed) - 1, 1, 16));
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
}

} // namespace
