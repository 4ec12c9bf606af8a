// Frames that never finish: peers that send the length prefix of a large frame and then a byte now
// and then hold no memory for what they only announced, are ended when their frame is late, and
// together cannot hold more than the budget of incomplete frames.

#include "ChildStats.h"
#include "DaemonFixture.h"
#include "HttpProbe.h"

#include "testpeer/PeerMessages.h"

#include <chrono>
#include <span>
#include <thread>

namespace {

using Lines = std::vector<std::string>;

class CDaemonSlowFrameTest : public CDaemonTest {
protected:
    // The admin endpoint's socket, for --admin-listen.
    std::string AdminSocket() const { return m_dir.File("admin.sock"); }
    // The count of connections the metrics say were ended for the reason.
    std::string EndedLine(const std::string& strReason, int nCount)
    {
        return "vexa_relay_connections_ended_total{reason=\"" + strReason + "\"} " + std::to_string(nCount) + "\n";
    }
    std::string Metrics()
    {
        auto answer = HttpGet("unix:" + AdminSocket(), "/metrics", kDaemonWaitMs);
        EXPECT_TRUE(answer.has_value());
        return answer ? answer->m_strBody : std::string();
    }
};

std::vector<uint8_t> Prefix(uint32_t nCipherBytes)
{
    return {static_cast<uint8_t>(nCipherBytes), static_cast<uint8_t>(nCipherBytes >> 8),
            static_cast<uint8_t>(nCipherBytes >> 16), static_cast<uint8_t>(nCipherBytes >> 24)};
}

} // namespace

// Eight viewers announce a frame just under the 64 MiB limit and trickle its bytes in, a byte per
// peer every 100 ms. Memory grows with what arrived (a few dozen bytes), not with what was
// announced (512 MiB); the frames are ended by the frame deadline, long before the I/O timeout.
class CDaemonTricklerTest : public CDaemonSlowFrameTest {
protected:
    static constexpr int kTricklers = 8;

    void StartTrickling(int nFrameDeadlineMs)
    {
        ASSERT_NE(StartDaemon({"--frame-deadline-ms", std::to_string(nFrameDeadlineMs), "--io-timeout-ms", "60000",
                               "--accept-pause-ms", "0", "--admission-timeout-ms", "60000", "-v", "--admin-listen",
                               "unix:" + AdminSocket()}),
                  0);
        m_pServer = AdmitServer("S");
        ASSERT_NE(m_pServer, nullptr);
        m_nRssBefore = ChildRssBytes(m_daemon.Pid());
        ASSERT_GT(m_nRssBefore, 0u);
        for (int i = 0; i < kTricklers; ++i) {
            m_tricklers.push_back(AdmitViewer("t" + std::to_string(i)));
            ASSERT_NE(m_tricklers.back(), nullptr);
            ASSERT_TRUE(m_tricklers.back()->SendRaw(Prefix(64u * 1024 * 1024 - 100)));
        }
    }
    void Trickle(int nRounds)
    {
        const uint8_t nByte = 0x5a;
        for (int nRound = 0; nRound < nRounds; ++nRound) {
            // A slow machine may have ended a trickler already; its send fails and that is all.
            for (auto& pTrickler : m_tricklers)
                pTrickler->SendRaw(std::span<const uint8_t>(&nByte, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::unique_ptr<CTestPeer> m_pServer;
    std::vector<std::unique_ptr<CTestPeer>> m_tricklers;
    size_t m_nRssBefore = 0;
};

TEST_F(CDaemonTricklerTest, TricklersAreEndedAtTheFrameDeadlineAndNoOneElse)
{
    StartTrickling(1000);
    Trickle(3);
    for (int i = 0; i < kTricklers; ++i)
        ExpectEnded(*m_tricklers[i], "t" + std::to_string(i), 10000);
    EXPECT_TRUE(m_daemon.WaitForStderr("frame not completed in time", kDaemonWaitMs)) << m_daemon.Stderr();
    std::vector<std::string> names;
    EXPECT_NE(AdmitViewer("V", &names), nullptr);
    EXPECT_EQ(names, Lines{"S"});
    // Counted as what they were, not as socket errors.
    const std::string strMetrics = Metrics();
    EXPECT_NE(strMetrics.find(EndedLine("frame_deadline", kTricklers)), std::string::npos) << strMetrics;
    EXPECT_NE(strMetrics.find(EndedLine("socket_error", 0)), std::string::npos) << strMetrics;
}

TEST_F(CDaemonTricklerTest, AnnouncedFramesHoldNoMemoryBeforeTheirBytesArrive)
{
    StartTrickling(60000);
    Trickle(5);
    const size_t nRssDuring = ChildRssBytes(m_daemon.Pid());
    EXPECT_LT(nRssDuring, m_nRssBefore + 32u * 1024 * 1024)
        << "from " << m_nRssBefore << " to " << nRssDuring << " bytes resident";
}

TEST_F(CDaemonSlowFrameTest, PastTheBudgetThePeerWithTheLargestIncompleteFrameIsEnded)
{
    ASSERT_NE(StartDaemon({"--max-incomplete-frame-bytes", "1000000", "--accept-pause-ms", "0", "-v", "--admin-listen",
                           "unix:" + AdminSocket()}),
              0);
    struct Row {
        const char* pszName;
        size_t nTextBytes; // of its server text
        size_t nSentBytes; // sent before the frame stops
    };
    const Row rows[] = {{"A", 2000000, 600000}, {"B", 400000, 300000}, {"C", 300000, 200000}};
    std::vector<std::unique_ptr<CTestPeer>> servers;
    std::vector<SharedFrame> frames;
    for (const Row& row : rows) {
        servers.push_back(AdmitServer(row.pszName));
        ASSERT_NE(servers.back(), nullptr);
        frames.push_back(servers.back()->EncodeFrame(MakeServerText(row.pszName, std::string(row.nTextBytes, 'x'))));
        ASSERT_TRUE(servers.back()->SendRaw(std::span<const uint8_t>(frames.back()->First().data(), row.nSentBytes)));
    }
    ExpectEnded(*servers[0], "A");
    // A's frame holds more than what arrived of it, and is ended by what it holds.
    EXPECT_TRUE(m_daemon.WaitForStderr("connection 1: incomplete frame of ", kDaemonWaitMs)) << m_daemon.Stderr();
    EXPECT_TRUE(m_daemon.WaitForStderr("bytes ended: incomplete frames of all peers over 1000000 bytes", kDaemonWaitMs))
        << m_daemon.Stderr();
    EXPECT_TRUE(m_daemon.WaitForStdout("server removed: A;", kDaemonWaitMs)) << m_daemon.Stdout();

    // The others finish their frames and stay.
    for (size_t i = 1; i < servers.size(); ++i) {
        ASSERT_TRUE(servers[i]->SendRaw(std::span<const uint8_t>(frames[i]->First().data() + rows[i].nSentBytes,
                                                                 frames[i]->size() - rows[i].nSentBytes)));
    }
    std::vector<std::string> names;
    EXPECT_NE(AdmitViewer("V", &names), nullptr);
    EXPECT_EQ(names, (Lines{"B", "C"}));
    const std::string strMetrics = Metrics();
    EXPECT_NE(strMetrics.find(EndedLine("incomplete_frames_over_budget", 1)), std::string::npos) << strMetrics;
    EXPECT_NE(strMetrics.find(EndedLine("socket_error", 0)), std::string::npos) << strMetrics;
}
