// A viewer that stops reading while its server sends many megabytes holds up no one: the other
// viewer gets every frame, a new peer is admitted meanwhile, and past the queue limit the stalled
// viewer is ended with its reason logged.

#include "DaemonFixture.h"

#include "testpeer/PeerMessages.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Lines = std::vector<std::string>;
constexpr size_t kFrameData = 1024 * 1024;
// Generous: on loopback the whole transfer takes well under a second.
constexpr int kFrameWaitMs = 20000;

class CDaemonIsolationTest : public CDaemonTest {
protected:
    // Frames the server may be ahead of the reading viewer.
    static constexpr size_t kFramesAhead = 4;

    // A server with two viewers attached.
    void SetUpPeers()
    {
        m_pServer = AdmitServer("S");
        ASSERT_NE(m_pServer, nullptr);
        for (auto* ppViewer : {&m_pStalled, &m_pReader}) {
            const std::string strName = ppViewer == &m_pStalled ? "stalled" : "reader";
            *ppViewer = AdmitViewer(strName);
            ASSERT_NE(*ppViewer, nullptr);
            ASSERT_TRUE((*ppViewer)->Send(MakeControl(0, CTL_JOIN, "S", strName)));
            ASSERT_TRUE(m_pServer->ReceiveKind(PK_CONTROL, kDaemonWaitMs).has_value()) << strName << " not joined";
        }
    }

    // Sends nFrames frames of 1 MiB from the server while the reader takes them all; the stalled
    // viewer reads nothing. Runs fnMeanwhile on this thread once the reader has seen some frames.
    void Transfer(size_t nFrames, const std::function<void()>& fnMeanwhile)
    {
        const SharedFrame frame = m_pServer->EncodeFrame(MakeServerData("S", PatternBytes(kFrameData, 3)));
        ASSERT_NE(frame, nullptr);
        std::atomic<size_t> nSent{0};
        std::atomic<size_t> nReceived{0};
        std::atomic<bool> bReaderFailed{false};
        std::string strReaderFault;
        std::thread sender([&] {
            for (size_t i = 0; i < nFrames; ++i) {
                // The server keeps pace with the reading viewer, as a real one would with the
                // viewers it serves: only the stalled viewer falls behind, whatever else the
                // machine is busy with (the relay ends any peer too far behind, however briefly).
                const auto wait = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFrameWaitMs);
                while (nSent - nReceived >= kFramesAhead && !bReaderFailed && std::chrono::steady_clock::now() < wait)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (!m_pServer->SendFrame(frame))
                    return;
                ++nSent;
            }
        });
        std::thread reader([&] {
            for (size_t i = 0; i < nFrames; ++i) {
                const SharedFrame received = m_pReader->ReceiveFrame(kFrameWaitMs);
                if (!received || *received != *frame) {
                    strReaderFault = received ? "frame " + std::to_string(i) + " differs"
                                              : std::string("frame ") + std::to_string(i) + ": " +
                                                    WaitResultName(m_pReader->LastWait());
                    bReaderFailed = true;
                    return;
                }
                ++nReceived;
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFrameWaitMs);
        while (nReceived < 4 && !bReaderFailed && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fnMeanwhile();
        sender.join();
        reader.join();
        EXPECT_EQ(nSent.load(), nFrames) << "the server's sends stalled: errno " << m_pServer->LastError();
        EXPECT_EQ(nReceived.load(), nFrames) << strReaderFault;
    }

    std::unique_ptr<CTestPeer> m_pServer;
    std::unique_ptr<CTestPeer> m_pStalled;
    std::unique_ptr<CTestPeer> m_pReader;
};

} // namespace

TEST_F(CDaemonIsolationTest, StalledViewerSlowsNeitherTheOtherViewerNorAdmission)
{
    // The queue limit is above everything sent, so the stalled viewer stays connected throughout.
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50", "--max-queue-bytes", std::to_string(512u * 1024 * 1024)}), 0);
    SetUpPeers();
    ASSERT_FALSE(HasFatalFailure());

    bool bNewcomerAdmitted = false;
    Transfer(200, [&] {
        std::vector<std::string> names;
        bNewcomerAdmitted = AdmitViewer("newcomer", &names) != nullptr && names == Lines{"S"};
    });
    EXPECT_TRUE(bNewcomerAdmitted) << "a new peer was not admitted while a viewer stalled";

    // The stalled viewer was kept, with its frames waiting for it.
    const SharedFrame first = m_pStalled->ReceiveFrame(kDaemonWaitMs);
    ASSERT_NE(first, nullptr) << WaitResultName(m_pStalled->LastWait());
    EXPECT_EQ(m_pStalled->DecodeFrame(first).m_nKind, PK_SERVER_DATA);
}

TEST_F(CDaemonIsolationTest, StalledViewerIsEndedPastTheQueueLimit)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50", "--max-queue-bytes", std::to_string(8u * 1024 * 1024), "-v"}), 0);
    SetUpPeers();
    ASSERT_FALSE(HasFatalFailure());

    Transfer(64, [] {});
    EXPECT_TRUE(m_daemon.WaitForStderr("output queue over limit", kDaemonWaitMs)) << m_daemon.Stderr();
    const std::string strErr = m_daemon.Stderr();
    EXPECT_NE(strErr.find("viewer \"stalled\""), std::string::npos) << strErr;
    EXPECT_EQ(strErr.find("departed: viewer \"reader\""), std::string::npos) << strErr;
    EXPECT_EQ(strErr.find("ended viewer \"reader\""), std::string::npos) << strErr;
    ExpectEnded(*m_pStalled, "stalled viewer", kFrameWaitMs);

    // The server and the reader are still there.
    std::vector<std::string> names;
    EXPECT_NE(AdmitViewer("newcomer", &names), nullptr);
    EXPECT_EQ(names, Lines{"S"});
    const SharedFrame text = m_pServer->EncodeFrame(MakeServerText("S", "still here"));
    ASSERT_TRUE(m_pServer->SendFrame(text));
    const SharedFrame received = m_pReader->ReceiveFrame(kDaemonWaitMs);
    ASSERT_NE(received, nullptr) << WaitResultName(m_pReader->LastWait());
    EXPECT_TRUE(*received == *text);
}

TEST_F(CDaemonIsolationTest, StalledViewerIsEndedAtTheIoTimeout)
{
    // Far below the queue limit: only the time without progress can end it.
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50", "--io-timeout-ms", "1000", "-v"}), 0);
    SetUpPeers();
    ASSERT_FALSE(HasFatalFailure());

    Transfer(32, [] {});
    // Still not reading: reading now would be progress and keep it.
    EXPECT_TRUE(m_daemon.WaitForStderr("I/O timeout", kDaemonWaitMs)) << m_daemon.Stderr();
    EXPECT_NE(m_daemon.Stderr().find("viewer \"stalled\""), std::string::npos) << m_daemon.Stderr();
    ExpectEnded(*m_pStalled, "stalled viewer", kFrameWaitMs);
    EXPECT_EQ(m_daemon.Stderr().find("output queue over limit"), std::string::npos) << m_daemon.Stderr();
    // The server is told that its stalled viewer left only when it was the last: the reader stays.
    std::vector<CPacket> skipped;
    EXPECT_FALSE(m_pServer->ReceiveKind(PK_VIEWER_LEFT, 200, &skipped).has_value());
}
