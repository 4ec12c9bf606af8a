// Many source addresses against the per-source limits of the real daemon, from the loopback
// network's many addresses (127.0.0.0/8): connections that come, send a byte and go must not take
// the total rate from an admitted pair, and silent connections holding the whole pool of waiting
// connections must not keep a newcomer from another address from its greeting.

#include "DaemonFixture.h"
#include "SourceClient.h"

#include "testpeer/PeerMessages.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The loopback address number nIndex of a /16 of the loopback network: 127.<nNet>.x.y, never .0.
std::string LoopbackAddress(int nNet, int nIndex)
{
    return "127." + std::to_string(nNet) + "." + std::to_string(nIndex / 250) + "." + std::to_string(nIndex % 250 + 1);
}

class CDaemonHostileSourcesTest : public CDaemonTest {
protected:
    // A server S and a viewer V joined to it, from 127.0.0.1.
    void Pair()
    {
        m_pServer = AdmitServer("S");
        m_pViewer = AdmitViewer("V");
        ASSERT_TRUE(m_pServer && m_pViewer);
        ASSERT_TRUE(m_pViewer->Send(MakeControl(0, CTL_JOIN, "S", "V")));
        ASSERT_TRUE(m_pServer->ReceiveKind(PK_CONTROL, kDaemonWaitMs).has_value());
    }

    std::unique_ptr<CTestPeer> m_pServer;
    std::unique_ptr<CTestPeer> m_pViewer;
};

} // namespace

// A server sends flat out to its viewer under a total of 1 MB/s while about 300 connections a
// second from a thousand addresses each send one byte and close. Each of them booked a share of
// the total it never read, and the pair fell to a few KB/s, for seconds after the churn too. The
// viewer must get 500 KB within a deadline that only a relay starved that way misses (at 16 KB/s
// it would take half a minute; at the rate, half a second).
TEST_F(CDaemonHostileSourcesTest, ConnectionsThatSendAByteAndGoLeaveTheTotalToTheAdmittedPair)
{
    constexpr uint64_t kTotal = 1000000;
    constexpr uint64_t kWanted = 500000;
    constexpr int kDeadlineMs = 10000;
    ASSERT_NE(StartDaemon({"--accept-pacing", "per-source", "--accept-pause-ms", "0", "--listen-backlog", "128",
                           "--total-rate", std::to_string(kTotal)}),
              0);
    ASSERT_NO_FATAL_FAILURE(Pair());

    const SharedFrame frame = m_pServer->EncodeFrame(MakeServerData("S", PatternBytes(16 * 1024)));
    m_pServer->SetSendTimeoutMs(30000);
    std::atomic<bool> bStop{false};
    std::thread sender([&] {
        while (!bStop.load() && m_pServer->SendFrame(frame)) {}
    });
    // About 300 a second from 1000 addresses in turn, on several threads (the backlog above is deep
    // enough that a connect does not wait a second for its SYN to be sent again).
    std::atomic<uint64_t> nChurned{0};
    constexpr int kChurnThreads = 8;
    std::vector<std::thread> churn;
    for (int t = 0; t < kChurnThreads; ++t) {
        churn.emplace_back([&, t] {
            const Clock::time_point start = Clock::now();
            for (int i = 0; !bStop.load(); ++i) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(3333 * kChurnThreads) * i);
                CSourceClient client;
                if (client.Connect(LoopbackAddress(2, (i * kChurnThreads + t) % 1000), m_nPort) && client.Send("x", 1))
                    ++nChurned;
            }
        });
    }

    // The churn has run for two seconds before the viewer's bytes are counted.
    const Clock::time_point warm = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < warm && m_pViewer->ReceiveKind(PK_SERVER_DATA, kDaemonWaitMs)) {}
    const uint64_t nChurnedBefore = nChurned.load();
    const Clock::time_point start = Clock::now();
    uint64_t nReceived = 0;
    while (nReceived < kWanted && Clock::now() - start < std::chrono::milliseconds(kDeadlineMs)) {
        if (!m_pViewer->ReceiveKind(PK_SERVER_DATA, kDeadlineMs))
            break;
        nReceived += frame->size();
    }
    const double nSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t nChurnedDuring = nChurned.load() - nChurnedBefore;
    bStop.store(true);
    for (std::thread& thread : churn)
        thread.join();
    m_pViewer->Close();
    sender.join();

    EXPECT_GE(nReceived, kWanted) << "the pair got " << nReceived << " bytes in " << nSeconds << " s beside "
                                  << nChurnedDuring << " passing connections";
    EXPECT_GT(nChurnedDuring, 0u) << "no churn: the test shows nothing";
    RecordProperty("pair_bytes_per_s", std::to_string(static_cast<uint64_t>(nReceived / nSeconds)));
    RecordProperty("churn_per_s", std::to_string(static_cast<uint64_t>(nChurnedDuring / nSeconds)));
}

// Sixty-four addresses hold eight silent connections each, with an admission deadline longer
// than the test: the whole pool of connections waiting for login (128) is theirs. A full pool
// shut accepting for everyone, and no newcomer from another address was greeted. A newcomer from
// a quiet address must be greeted: the address with the most waiting gives one up.
TEST_F(CDaemonHostileSourcesTest, SourcesHoldingThePoolOfWaitingConnectionsDoNotKeepNewcomersOut)
{
    ASSERT_NE(
        StartDaemon({"--accept-pacing", "per-source", "--admission-timeout-ms", "60000", "--listen-backlog", "128"}),
        0);
    std::vector<std::unique_ptr<CSourceClient>> attackers;
    for (int i = 0; i < 64 * 8; ++i) {
        auto pClient = std::make_unique<CSourceClient>();
        if (pClient->Connect(LoopbackAddress(3, i % 64), m_nPort, kDaemonWaitMs))
            attackers.push_back(std::move(pClient));
    }
    ASSERT_GE(attackers.size(), 128u) << "the attack did not fill the pool";
    // The pool is full (greeted or held, 128 in all) before the newcomers come.
    const auto taken = [this] {
        const std::string strLog = m_daemon.Stderr();
        size_t nTaken = 0;
        for (const char* pszWhat : {", greeted with number ", "holding connection "}) {
            for (size_t nAt = strLog.find(pszWhat); nAt != std::string::npos; nAt = strLog.find(pszWhat, nAt + 1))
                ++nTaken;
        }
        return nTaken;
    };
    const Clock::time_point filling = Clock::now() + std::chrono::milliseconds(kDaemonWaitMs);
    while (taken() < 128 && Clock::now() < filling)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(taken(), 128u) << m_daemon.Stderr();

    constexpr int kNewcomers = 20;
    int nGreeted = 0;
    int nGreetedIn2s = 0;
    for (int i = 0; i < kNewcomers; ++i) {
        const Clock::time_point start = Clock::now();
        CSourceClient newcomer;
        const bool bConnected = newcomer.Connect(LoopbackAddress(4, i), m_nPort, kDaemonWaitMs);
        const CSourceClient::FirstWord word =
            bConnected ? newcomer.WaitForFirstWord(kDaemonWaitMs) : CSourceClient::FirstWord::NotConnected;
        EXPECT_EQ(word, CSourceClient::FirstWord::Greeted) << "newcomer " << i << ": " << FirstWordName(word);
        if (word == CSourceClient::FirstWord::Greeted) {
            ++nGreeted;
            nGreetedIn2s += Clock::now() - start < std::chrono::seconds(2);
        }
    }
    RecordProperty("newcomers_greeted_within_2s", std::to_string(nGreetedIn2s) + " of " + std::to_string(kNewcomers));
    RecordProperty("newcomers_greeted", std::to_string(nGreeted));
}
