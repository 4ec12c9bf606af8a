// Frames that never finish: peers that send the length prefix of a large frame and then a byte now
// and then hold no memory for what they only announced, are ended when their frame is late, and
// together cannot hold more than the budget of incomplete frames.

#include "ChildStats.h"
#include "DaemonFixture.h"

#include "testpeer/PeerMessages.h"

#include <chrono>
#include <span>
#include <thread>

namespace {

using Lines = std::vector<std::string>;

class CDaemonSlowFrameTest : public CDaemonTest {};

std::vector<uint8_t> Prefix(uint32_t nCipherBytes)
{
    return {static_cast<uint8_t>(nCipherBytes), static_cast<uint8_t>(nCipherBytes >> 8),
            static_cast<uint8_t>(nCipherBytes >> 16), static_cast<uint8_t>(nCipherBytes >> 24)};
}

} // namespace

TEST_F(CDaemonSlowFrameTest, TricklersHoldNoMemoryAndAreEndedAtTheFrameDeadline)
{
    ASSERT_NE(StartDaemon({"--frame-deadline-ms", "2000", "--io-timeout-ms", "60000", "--accept-pause-ms", "0",
                           "--admission-timeout-ms", "60000", "-v"}),
              0);
    auto pServer = AdmitServer("S");
    ASSERT_NE(pServer, nullptr);
    const size_t nRssBefore = ChildRssBytes(m_daemon.Pid());
    ASSERT_GT(nRssBefore, 0u);

    // Eight viewers announce a frame just under the 64 MiB limit and trickle its bytes in.
    constexpr int kTricklers = 8;
    std::vector<std::unique_ptr<CTestPeer>> tricklers;
    for (int i = 0; i < kTricklers; ++i) {
        tricklers.push_back(AdmitViewer("t" + std::to_string(i)));
        ASSERT_NE(tricklers.back(), nullptr);
        const auto prefix = Prefix(64u * 1024 * 1024 - 100);
        ASSERT_TRUE(tricklers.back()->SendRaw(prefix));
    }
    const uint8_t nByte = 0x5a;
    for (int nRound = 0; nRound < 5; ++nRound) {
        for (auto& pTrickler : tricklers)
            ASSERT_TRUE(pTrickler->SendRaw(std::span<const uint8_t>(&nByte, 1)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // What was announced is 512 MiB; what arrived is a few dozen bytes.
    const size_t nRssDuring = ChildRssBytes(m_daemon.Pid());
    EXPECT_LT(nRssDuring, nRssBefore + 32u * 1024 * 1024)
        << "from " << nRssBefore << " to " << nRssDuring << " bytes resident";

    // Long before the I/O timeout, every one of them is ended, and only they are.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTricklers; ++i)
        ExpectEnded(*tricklers[i], "t" + std::to_string(i), 10000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(m_daemon.WaitForStderr("frame not completed in time", kDaemonWaitMs)) << m_daemon.Stderr();
    std::vector<std::string> names;
    EXPECT_NE(AdmitViewer("V", &names), nullptr);
    EXPECT_EQ(names, Lines{"S"});
}

TEST_F(CDaemonSlowFrameTest, PastTheBudgetThePeerWithTheLargestIncompleteFrameIsEnded)
{
    ASSERT_NE(StartDaemon({"--max-incomplete-frame-bytes", "1000000", "--accept-pause-ms", "0", "-v"}), 0);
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
        ASSERT_TRUE(servers.back()->SendRaw(std::span<const uint8_t>(frames.back()->data(), row.nSentBytes)));
    }
    ExpectEnded(*servers[0], "A");
    EXPECT_TRUE(m_daemon.WaitForStderr("incomplete frame of 600000 bytes ended", kDaemonWaitMs)) << m_daemon.Stderr();
    EXPECT_TRUE(m_daemon.WaitForStdout("server removed: A;", kDaemonWaitMs)) << m_daemon.Stdout();

    // The others finish their frames and stay.
    for (size_t i = 1; i < servers.size(); ++i) {
        ASSERT_TRUE(servers[i]->SendRaw(std::span<const uint8_t>(frames[i]->data() + rows[i].nSentBytes,
                                                                 frames[i]->size() - rows[i].nSentBytes)));
    }
    std::vector<std::string> names;
    EXPECT_NE(AdmitViewer("V", &names), nullptr);
    EXPECT_EQ(names, (Lines{"B", "C"}));
}
