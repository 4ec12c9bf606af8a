// The limits that keep one peer from holding up the relay: a peer that stops in the middle of a
// frame is ended at the I/O timeout, and a frame over the size limit ends its connection, before
// login at 65,536 bytes and after it at the configured limit.

#include "DaemonFixture.h"

#include "testpeer/PeerMessages.h"
#include "wire/Digest.h"

#include <span>

namespace {

using Lines = std::vector<std::string>;

class CDaemonLimitsTest : public CDaemonTest {};

std::vector<uint8_t> Prefix(uint32_t nCipherBytes)
{
    return {static_cast<uint8_t>(nCipherBytes), static_cast<uint8_t>(nCipherBytes >> 8),
            static_cast<uint8_t>(nCipherBytes >> 16), static_cast<uint8_t>(nCipherBytes >> 24)};
}

uint32_t CipherLength(const SharedFrame& frame)
{
    return static_cast<uint32_t>(frame->size() - kFramePrefixBytes);
}

// A viewer's login whose frame carries exactly nCipherBytes after its prefix (the name pads it).
SharedFrame LoginFrameOf(CTestPeer& peer, uint32_t nCipherBytes)
{
    const std::string strDigest = DigestHex(kRelayPassword);
    const uint32_t nBase = CipherLength(peer.EncodeFrame(MakeLogin("x", 1, strDigest)));
    return peer.EncodeFrame(MakeLogin(std::string(1 + nCipherBytes - nBase, 'x'), 1, strDigest));
}

} // namespace

TEST_F(CDaemonLimitsTest, PeerStoppingInTheMiddleOfAFrameIsEndedAtTheIoTimeout)
{
    ASSERT_NE(
        StartDaemon({"--io-timeout-ms", "300", "--admission-timeout-ms", "60000", "--accept-pause-ms", "50", "-v"}), 0);
    // Idle between frames for longer than the timeout: that is no reason to end a peer.
    auto pIdle = AdmitServer("idle");
    ASSERT_NE(pIdle, nullptr);

    struct Row {
        const char* pszFault;
        bool bLogIn;
        size_t nBytes; // of a frame that is never finished
    };
    const Row rows[] = {
        {"half a length prefix holds the relay", true, 2},
        {"prefix and part of the body hold the relay", true, 20},
        {"a peer not yet admitted holds it until its admission deadline", false, 7},
    };
    int nRow = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        const std::string strName = "half" + std::to_string(nRow++);
        auto pPeer = row.bLogIn ? AdmitServer(strName) : nullptr;
        if (!row.bLogIn) {
            pPeer = std::make_unique<CTestPeer>();
            ASSERT_TRUE(pPeer->Connect(kRelayHost, m_nPort, kDaemonWaitMs));
            ASSERT_TRUE(pPeer->ReadWelcome(kDaemonWaitMs).has_value());
        }
        ASSERT_NE(pPeer, nullptr);
        const SharedFrame frame = pPeer->EncodeFrame(MakeServerText(strName, std::string(100, 't')));
        ASSERT_TRUE(pPeer->SendRaw(std::span<const uint8_t>(frame->First().data(), row.nBytes)));
        ExpectEnded(*pPeer, strName);
        if (row.bLogIn) {
            EXPECT_TRUE(m_daemon.WaitForStdout("server removed: " + strName + ";", kDaemonWaitMs));
        }
    }
    EXPECT_TRUE(m_daemon.WaitForStderr("I/O timeout", kDaemonWaitMs)) << m_daemon.Stderr();

    // The idle server outlived them all.
    std::vector<std::string> names;
    EXPECT_NE(AdmitViewer("V", &names), nullptr);
    EXPECT_EQ(names, Lines{"idle"});
}

TEST_F(CDaemonLimitsTest, FrameOverTheSizeLimitEndsTheConnection)
{
    constexpr uint32_t kLimit = 1048576;
    ASSERT_NE(StartDaemon({"--max-frame-bytes", std::to_string(kLimit), "--accept-pause-ms", "50", "-v"}), 0);

    // Before login: 65,536 bytes at most.
    {
        CTestPeer peer;
        ASSERT_TRUE(peer.Connect(kRelayHost, m_nPort, kDaemonWaitMs));
        ASSERT_TRUE(peer.ReadWelcome(kDaemonWaitMs).has_value());
        const SharedFrame atLimit = LoginFrameOf(peer, 65536);
        ASSERT_EQ(CipherLength(atLimit), 65536u);
        ASSERT_TRUE(peer.SendFrame(atLimit));
        const auto list = peer.Receive(kDaemonWaitMs);
        ASSERT_TRUE(list.has_value()) << "a login of exactly 65,536 bytes was refused: "
                                      << WaitResultName(peer.LastWait());
        EXPECT_EQ(list->m_nKind, PK_SERVER_LIST);
    }
    {
        CTestPeer peer;
        ASSERT_TRUE(peer.Connect(kRelayHost, m_nPort, kDaemonWaitMs));
        ASSERT_TRUE(peer.ReadWelcome(kDaemonWaitMs).has_value());
        const SharedFrame overLimit = LoginFrameOf(peer, 65537);
        ASSERT_EQ(CipherLength(overLimit), 65537u);
        // The prefix alone decides; the rest may not even be read.
        peer.SendFrame(overLimit);
        EXPECT_FALSE(peer.Receive(kDaemonWaitMs).has_value()) << "a login over 65,536 bytes was admitted";
        EXPECT_EQ(peer.LastWait(), WaitResult::Closed);
    }

    // After login: the configured limit. A server's frame at the limit passes; the server's own
    // request that follows comes back to it, so the frame was taken whole.
    auto pServer = AdmitServer("S");
    ASSERT_NE(pServer, nullptr);
    const uint32_t nBase = CipherLength(pServer->EncodeFrame(MakeServerData("S", {})));
    const SharedFrame atLimit = pServer->EncodeFrame(MakeServerData("S", PatternBytes(kLimit - nBase)));
    ASSERT_EQ(CipherLength(atLimit), kLimit);
    ASSERT_TRUE(pServer->SendFrame(atLimit));
    ASSERT_TRUE(pServer->Send(MakeControl(0, CTL_REQUEST, "S", "S")));
    const auto echo = pServer->Receive(kDaemonWaitMs);
    ASSERT_TRUE(echo.has_value()) << "server ended after a frame at the limit: " << WaitResultName(pServer->LastWait());
    EXPECT_EQ(echo->m_nKind, PK_CONTROL);

    ASSERT_TRUE(pServer->SendRaw(Prefix(kLimit + 1)));
    ExpectEnded(*pServer, "server over the limit");
    EXPECT_TRUE(m_daemon.WaitForStdout("server removed: S;", kDaemonWaitMs));
    EXPECT_TRUE(m_daemon.WaitForStderr("frame over size limit", kDaemonWaitMs)) << m_daemon.Stderr();
}
