// The read limits of the real daemon: a server sending flat out reaches its viewer no faster than
// its rate allows (a bound, never a speed to reach), the status and metrics show the limit and the
// time the server was held back, and a large frame read slowly on purpose is not taken for a slow
// sender.

#include "DaemonFixture.h"
#include "HttpProbe.h"

#include "testpeer/PeerMessages.h"

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

class CDaemonRateTest : public CDaemonTest {
protected:
    bool StartWithAdmin(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--admin-listen", "127.0.0.1:0", "--accept-pause-ms", "0"});
        if (StartDaemon(args) == 0)
            return false;
        m_daemon.WaitForStdout("admin endpoint on port ", kDaemonWaitMs);
        std::smatch match;
        const std::string strOut = m_daemon.Stdout();
        if (!std::regex_search(strOut, match, std::regex("admin endpoint on port ([0-9]+)\n"))) {
            ADD_FAILURE() << strOut;
            return false;
        }
        m_strAdmin = match[1];
        return true;
    }
    std::string Get(const std::string& strPath)
    {
        const auto answer = HttpGet(m_strAdmin, strPath, kDaemonWaitMs);
        EXPECT_TRUE(answer.has_value()) << strPath;
        return answer ? answer->m_strBody : std::string();
    }
    // A server S and a viewer V joined to it.
    void Pair()
    {
        m_pServer = AdmitServer("S");
        m_pViewer = AdmitViewer("V");
        ASSERT_TRUE(m_pServer && m_pViewer);
        ASSERT_TRUE(m_pViewer->Send(MakeControl(0, CTL_JOIN, "S", "V")));
        ASSERT_TRUE(m_pServer->ReceiveKind(PK_CONTROL, kDaemonWaitMs).has_value());
    }

    std::string m_strAdmin;
    std::unique_ptr<CTestPeer> m_pServer;
    std::unique_ptr<CTestPeer> m_pViewer;
};

// A number in the text after strKey ("\"held_back_ms\": 12" or "name 1.5"), or -1.
double NumberAfter(const std::string& strText, const std::string& strKey)
{
    const size_t nAt = strText.find(strKey);
    if (nAt == std::string::npos)
        return -1;
    return std::strtod(strText.c_str() + nAt + strKey.size(), nullptr);
}

} // namespace

// The server sends 16 KiB frames as fast as its socket takes them for about three seconds. What
// its viewer has received at any moment is at most what the relay may have read by then: the
// burst and the rate since the first frame, with 5 % for the clocks.
TEST_F(CDaemonRateTest, AServerSendingFlatOutIsHeldToItsRate)
{
    constexpr uint64_t kRate = 1000000;
    constexpr uint64_t kBurst = 100000;
    ASSERT_TRUE(StartWithAdmin({"--peer-rate", std::to_string(kRate), "--peer-burst", std::to_string(kBurst)}));
    ASSERT_NO_FATAL_FAILURE(Pair());

    const SharedFrame frame = m_pServer->EncodeFrame(MakeServerData("S", PatternBytes(16 * 1024)));
    const uint64_t nFrameBytes = frame->size();
    m_pServer->SetSendTimeoutMs(10000);
    std::atomic<bool> bStop{false};
    const Clock::time_point start = Clock::now();
    std::thread sender([&] {
        while (!bStop.load() && m_pServer->SendFrame(frame)) {}
    });

    uint64_t nFrames = 0;
    double nWorst = 0; // the largest share of the bound reached
    while (Clock::now() - start < std::chrono::seconds(3)) {
        if (!m_pViewer->ReceiveKind(PK_SERVER_DATA, kDaemonWaitMs))
            break;
        ++nFrames;
        const double nElapsedS = std::chrono::duration<double>(Clock::now() - start).count();
        const double nBound = static_cast<double>(kRate) * nElapsedS * 1.05 + static_cast<double>(kBurst);
        const double nReceived = static_cast<double>(nFrames * nFrameBytes);
        nWorst = std::max(nWorst, nReceived / nBound);
        EXPECT_LE(nReceived, nBound) << nFrames << " frames after " << nElapsedS << " s";
        if (nReceived > nBound)
            break;
    }
    EXPECT_GT(nFrames, 0u) << "nothing came through";
    RecordProperty("worst_share_of_bound", std::to_string(nWorst));

    // The limit shows, and so does the time the server waited for it.
    const std::string strStatus = Get("/status");
    EXPECT_NE(strStatus.find("\"rate_limits\": {\"peer_rate\": 1000000, \"peer_burst\": 100000, \"total_rate\": 0"),
              std::string::npos)
        << strStatus;
    const size_t nServer = strStatus.find("\"name\": \"S\"");
    ASSERT_NE(nServer, std::string::npos) << strStatus;
    EXPECT_GT(NumberAfter(strStatus.substr(nServer), "\"held_back_ms\": "), 0) << strStatus;
    const std::string strMetrics = Get("/metrics");
    EXPECT_NE(strMetrics.find("\nvexa_relay_peer_rate_limit_bytes 1000000\n"), std::string::npos) << strMetrics;
    EXPECT_NE(strMetrics.find("\nvexa_relay_total_rate_limit_bytes 0\n"), std::string::npos) << strMetrics;
    EXPECT_GT(NumberAfter(strMetrics, "\nvexa_relay_held_back_seconds_total "), 0) << strMetrics;

    bStop.store(true);
    m_pViewer->Close(); // the relay may go on writing to it; nothing more is read
    sender.join();
}

// A 200 KB frame at 50 KB/s takes about four seconds, far past a frame deadline of half a second
// at a minimum rate twice the limit and an I/O timeout of a second: the time the relay held the
// server back is the relay's, so the frame arrives whole.
TEST_F(CDaemonRateTest, AFrameReadSlowlyOnPurposeIsNotEnded)
{
    ASSERT_TRUE(StartWithAdmin({"--peer-rate", "50000", "--peer-burst", "1000", "--frame-deadline-ms", "500",
                                "--min-frame-bytes-per-s", "100000", "--io-timeout-ms", "1000"}));
    ASSERT_NO_FATAL_FAILURE(Pair());
    const std::vector<uint8_t> data = PatternBytes(200 * 1000, 7);
    m_pServer->SetSendTimeoutMs(15000);
    std::thread sender([&] { EXPECT_TRUE(m_pServer->Send(MakeServerData("S", data))); });
    const std::optional<CPacket> packet = m_pViewer->ReceiveKind(PK_SERVER_DATA, 15000);
    sender.join();
    ASSERT_TRUE(packet.has_value()) << WaitResultName(m_pViewer->LastWait()) << "\n" << m_daemon.Stdout();
    EXPECT_TRUE(std::equal(data.begin(), data.end(), packet->DataBytes())) << "the frame changed on its way";
    // The relay's log is its standard error.
    EXPECT_EQ(m_daemon.Stderr().find("frame not completed in time"), std::string::npos) << m_daemon.Stderr();
}
