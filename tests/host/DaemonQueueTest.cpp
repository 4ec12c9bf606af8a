// What the relay queues for peers that do not read: bounded for all of them together, and given
// back as frames whole or not at all when the relay ends their connections.

#include "ChildStats.h"
#include "DaemonFixture.h"
#include "HttpProbe.h"

#include "testpeer/PeerMessages.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

namespace {

using Lines = std::vector<std::string>;
constexpr size_t kFrameData = 1024 * 1024;

// How a connection the relay ended looked to its peer.
struct EndSeen {
    bool m_bReset = false;      // ECONNRESET: the relay said the stream is not whole
    bool m_bWholeFrames = true; // a clean end came at a frame boundary
    size_t m_nBytes = 0;
    bool m_bEnded = false; // within the time
};

// Reads the connection to its end, raw, and checks that a clean end falls between frames.
EndSeen ReadToTheEnd(int nFd, int nTimeoutMs)
{
    EndSeen seen;
    std::vector<uint8_t> buffer(1 << 20);
    size_t nInFrame = 0;   // bytes of the current frame (prefix included) seen so far
    size_t nFrameSize = 0; // its size once the prefix is in; 0 before
    uint8_t prefix[4] = {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{nFd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        const ssize_t nRead = ::recv(nFd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (nRead < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (nRead <= 0) {
            seen.m_bEnded = true;
            seen.m_bReset = nRead < 0 && errno == ECONNRESET;
            seen.m_bWholeFrames = nInFrame == 0;
            return seen;
        }
        seen.m_nBytes += static_cast<size_t>(nRead);
        for (ssize_t i = 0; i < nRead; ++i) {
            if (nInFrame < 4)
                prefix[nInFrame] = buffer[static_cast<size_t>(i)];
            ++nInFrame;
            if (nInFrame == 4)
                nFrameSize = 4 + (prefix[0] | prefix[1] << 8 | prefix[2] << 16 | static_cast<size_t>(prefix[3]) << 24);
            if (nInFrame >= 4 && nInFrame == nFrameSize) {
                nInFrame = 0;
                nFrameSize = 0;
            }
        }
    }
    return seen;
}

class CDaemonQueueTest : public CDaemonTest {
protected:
    std::string AdminSocket() const { return m_dir.File("admin.sock"); }
    std::string Metrics()
    {
        auto answer = HttpGet("unix:" + AdminSocket(), "/metrics", kDaemonWaitMs);
        EXPECT_TRUE(answer.has_value());
        return answer ? answer->m_strBody : std::string();
    }
    // Servers S0.. each with one viewer V0.. attached that never reads.
    void SetUpPairs(int nPairs)
    {
        for (int i = 0; i < nPairs; ++i) {
            const std::string strServer = "S" + std::to_string(i);
            const std::string strViewer = "V" + std::to_string(i);
            m_servers.push_back(AdmitServer(strServer));
            ASSERT_NE(m_servers.back(), nullptr);
            m_viewers.push_back(AdmitViewer(strViewer));
            ASSERT_NE(m_viewers.back(), nullptr);
            ASSERT_TRUE(m_viewers.back()->Send(MakeControl(0, CTL_JOIN, strServer, strViewer)));
            ASSERT_TRUE(m_servers.back()->ReceiveKind(PK_CONTROL, kDaemonWaitMs).has_value());
        }
    }
    // Each server sends nFrames of 1 MiB, all at once, from a thread of its own; returns once
    // they are all handed to the relay.
    void SendFromEveryServer(size_t nFrames)
    {
        std::vector<std::thread> senders;
        for (size_t i = 0; i < m_servers.size(); ++i) {
            senders.emplace_back([this, i, nFrames] {
                CTestPeer& server = *m_servers[i];
                const SharedFrame frame = server.EncodeFrame(
                    MakeServerData("S" + std::to_string(i), PatternBytes(kFrameData, static_cast<uint8_t>(i))));
                for (size_t n = 0; n < nFrames && server.SendFrame(frame); ++n) {}
            });
        }
        for (std::thread& sender : senders)
            sender.join();
    }

    std::vector<std::unique_ptr<CTestPeer>> m_servers;
    std::vector<std::unique_ptr<CTestPeer>> m_viewers;
};

} // namespace

// Four viewers that never read, each under its own queue limit, together past the bound on all
// queued output: the largest queues are ended, one at a time, and the servers stay.
TEST_F(CDaemonQueueTest, QueuedOutputOfAllPeersIsBounded)
{
    ASSERT_NE(
        StartDaemon({"--max-total-queue-bytes", std::to_string(32u << 20), "--max-queue-bytes",
                     std::to_string(64u << 20), "--accept-pause-ms", "0", "--admin-listen", "unix:" + AdminSocket()}),
        0);
    SetUpPairs(4);
    ASSERT_FALSE(HasFatalFailure());
    SendFromEveryServer(24); // 96 MiB for viewers that take a few MiB into their sockets
    EXPECT_TRUE(m_daemon.WaitForStderr("output queues of all peers over limit: connection ", kDaemonWaitMs))
        << m_daemon.Stderr();
    const std::string strMetrics = Metrics();
    EXPECT_EQ(strMetrics.find("vexa_relay_connections_ended_total{reason=\"total_queue_over_limit\"} 0\n"),
              std::string::npos)
        << strMetrics;
    EXPECT_NE(strMetrics.find("vexa_relay_connections_ended_total{reason=\"queue_over_limit\"} 0\n"), std::string::npos)
        << strMetrics;
    // The servers are all still there.
    std::vector<std::string> names;
    EXPECT_NE(AdmitViewer("newcomer", &names), nullptr);
    EXPECT_EQ(names, (Lines{"S0", "S1", "S2", "S3"}));
}

// A server leaves while its viewers are in the middle of its frames: each viewer gets the frame it
// is in whole before a clean end, or a reset, never a clean end inside a frame.
TEST_F(CDaemonQueueTest, ViewersOfADepartingServerEndWithWholeFramesOrAReset)
{
    ASSERT_NE(StartDaemon({"--max-queue-bytes", std::to_string(256u << 20), "--accept-pause-ms", "0"}), 0);
    auto pServer = AdmitServer("S");
    ASSERT_NE(pServer, nullptr);
    std::vector<std::unique_ptr<CTestPeer>> viewers;
    for (int i = 0; i < 8; ++i) {
        const std::string strName = "V" + std::to_string(i);
        viewers.push_back(AdmitViewer(strName));
        ASSERT_NE(viewers.back(), nullptr);
        ASSERT_TRUE(viewers.back()->Send(MakeControl(0, CTL_JOIN, "S", strName)));
        ASSERT_TRUE(pServer->ReceiveKind(PK_CONTROL, kDaemonWaitMs).has_value());
    }
    const SharedFrame frame = pServer->EncodeFrame(MakeServerData("S", PatternBytes(kFrameData, 5)));
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(pServer->SendFrame(frame));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the viewers' sockets fill
    pServer->Close();
    std::vector<EndSeen> seen(viewers.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < viewers.size(); ++i)
        readers.emplace_back([&, i] { seen[i] = ReadToTheEnd(viewers[i]->Fd(), 20000); });
    for (std::thread& reader : readers)
        reader.join();
    for (size_t i = 0; i < viewers.size(); ++i) {
        SCOPED_TRACE("viewer " + std::to_string(i));
        EXPECT_TRUE(seen[i].m_bEnded);
        EXPECT_TRUE(seen[i].m_bReset || seen[i].m_bWholeFrames) << seen[i].m_nBytes << " bytes, then a clean end";
    }
}

// The same at a stop under traffic: the drain ends the connections while frames go out.
TEST_F(CDaemonQueueTest, AStopUnderTrafficEndsEachPeerWithWholeFramesOrAReset)
{
    ASSERT_NE(
        StartDaemon({"--max-queue-bytes", std::to_string(256u << 20), "--accept-pause-ms", "0", "--drain-ms", "100"}),
        0);
    SetUpPairs(4);
    ASSERT_FALSE(HasFatalFailure());
    std::atomic<bool> bStop{false};
    std::vector<std::thread> senders;
    for (size_t i = 0; i < m_servers.size(); ++i) {
        senders.emplace_back([&, i] {
            const SharedFrame frame = m_servers[i]->EncodeFrame(
                MakeServerData("S" + std::to_string(i), PatternBytes(kFrameData, static_cast<uint8_t>(i))));
            while (!bStop && m_servers[i]->SendFrame(frame)) {}
        });
    }
    std::vector<EndSeen> seen(m_viewers.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < m_viewers.size(); ++i)
        readers.emplace_back([&, i] { seen[i] = ReadToTheEnd(m_viewers[i]->Fd(), 20000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(m_daemon.Signal(SIGTERM));
    for (std::thread& reader : readers)
        reader.join();
    bStop = true;
    for (std::thread& sender : senders)
        sender.join();
    EXPECT_TRUE(ExitedWith(m_daemon.WaitForExit(kDaemonWaitMs), 0)) << m_daemon.FailureText();
    for (size_t i = 0; i < m_viewers.size(); ++i) {
        SCOPED_TRACE("viewer " + std::to_string(i));
        EXPECT_TRUE(seen[i].m_bEnded);
        EXPECT_TRUE(seen[i].m_bReset || seen[i].m_bWholeFrames) << seen[i].m_nBytes << " bytes, then a clean end";
    }
}
