// The typical exchange between a server and a viewer, end to end through the real daemon: every
// message arrives where it should, byte for byte as it was sent, and the console shows the server.

#include "DaemonFixture.h"

#include "testpeer/PeerMessages.h"
#include "wire/Digest.h"

namespace {

class CDaemonExchangeTest : public CDaemonTest {};

// Sends the message from one peer and expects the very same frame at the other.
void ExpectForwarded(CTestPeer& from, CTestPeer& to, const CPacket& packet, const char* pszWhat)
{
    SCOPED_TRACE(pszWhat);
    const SharedFrame sent = from.EncodeFrame(packet);
    ASSERT_NE(sent, nullptr);
    ASSERT_TRUE(from.SendFrame(sent));
    const SharedFrame received = to.ReceiveFrame(kDaemonWaitMs);
    ASSERT_NE(received, nullptr) << WaitResultName(to.LastWait());
    EXPECT_EQ(to.DecodeFrame(received).m_nKind, packet.m_nKind);
    EXPECT_TRUE(*received == *sent) << "forwarded frame differs from the one sent (" << received->size() << " vs "
                                    << sent->size() << " bytes)";
}

} // namespace

TEST_F(CDaemonExchangeTest, ServerAndViewerExchangeEveryKindOfMessage)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50", "-v"}), 0);

    // The server logs in and is told nothing; the console lists it.
    auto pServer = AdmitServer("S");
    ASSERT_NE(pServer, nullptr);
    EXPECT_FALSE(pServer->Receive(200).has_value()) << "a server must receive nothing at login";
    EXPECT_EQ(pServer->LastWait(), WaitResult::TimedOut);
    EXPECT_NE(m_daemon.Stdout().find("server added: S; servers: S\n"), std::string::npos) << m_daemon.Stdout();

    // The viewer logs in and is given the list of servers.
    std::vector<std::string> names;
    auto pViewer = AdmitViewer("V", &names);
    ASSERT_NE(pViewer, nullptr);
    EXPECT_EQ(names, std::vector<std::string>{"S"});
    EXPECT_EQ(pViewer->ConnectionNumber().value_or(0), pServer->ConnectionNumber().value_or(0) + 1)
        << "connection numbers count up by one";

    const std::vector<uint8_t> tail{0xde, 0xad, 0xbe, 0xef};
    ExpectForwarded(*pViewer, *pServer, MakeControl(0x01020304, CTL_REQUEST, "S", "V", tail), "CTL_REQUEST");
    ExpectForwarded(*pServer, *pViewer, MakeControl(0x05060708, CTL_REPLY, "S", "V", tail), "CTL_REPLY");
    ExpectForwarded(*pViewer, *pServer, MakeControl(0x090a0b0c, CTL_JOIN, "S", "V"), "CTL_JOIN");

    const std::vector<uint8_t> data = PatternBytes(300000, 7);
    ExpectForwarded(*pServer, *pViewer, MakeServerData("S", data, "frame 1", 0, 42, "tail"), "PK_SERVER_DATA");
    ExpectForwarded(*pServer, *pViewer, MakeServerData("S", data, "flagged", 1), "PK_SERVER_DATA with a flag");
    std::array<uint8_t, 16> block{};
    block.fill(0x5a);
    ExpectForwarded(*pServer, *pViewer, MakeServerText("S", "clipboard text", block), "PK_SERVER_TEXT");
    ExpectForwarded(*pServer, *pViewer, MakeServerBuffers("S", PatternBytes(1000, 1), PatternBytes(65535, 2)),
                    "PK_SERVER_BUFFERS");
    ExpectForwarded(*pViewer, *pServer, MakeEvents("S", SampleEvents(50)), "PK_EVENTS");

    // The viewer leaves: its server is told who left.
    pViewer->Close();
    const auto left = pServer->ReceiveKind(PK_VIEWER_LEFT, kDaemonWaitMs);
    ASSERT_TRUE(left.has_value()) << WaitResultName(pServer->LastWait());
    EXPECT_EQ(left->m_strText, "V");
    EXPECT_EQ(left->m_wCode, 0);

    // The server leaves: the console no longer lists it.
    pServer->Close();
    EXPECT_TRUE(m_daemon.WaitForStdout("server removed: S; servers: \n", kDaemonWaitMs)) << m_daemon.Stdout();

    // Nothing secret reached the activity lines.
    const std::string strErr = m_daemon.Stderr();
    EXPECT_NE(strErr.find("admitted"), std::string::npos) << strErr;
    EXPECT_EQ(strErr.find(kRelayPassword), std::string::npos);
    EXPECT_EQ(strErr.find(DigestHex(kRelayPassword)), std::string::npos);
    EXPECT_EQ(m_daemon.Stdout().find(DigestHex(kRelayPassword)), std::string::npos);
}

TEST_F(CDaemonExchangeTest, ServerLeavingEndsTheViewersAttachedToIt)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50"}), 0);
    auto pServer = AdmitServer("S");
    auto pAttached = AdmitViewer("attached");
    auto pOther = AdmitViewer("other");
    ASSERT_TRUE(pServer && pAttached && pOther);
    ASSERT_TRUE(pAttached->Send(MakeControl(0, CTL_JOIN, "S", "attached")));
    ASSERT_TRUE(pServer->ReceiveKind(PK_CONTROL, kDaemonWaitMs).has_value());

    pServer->Close();
    ExpectEnded(*pAttached, "viewer attached to the server");
    EXPECT_TRUE(m_daemon.WaitForStdout("server removed: S;", kDaemonWaitMs));

    // The viewer that never joined stays: it can still reach a new server.
    auto pNext = AdmitServer("T");
    ASSERT_NE(pNext, nullptr);
    ASSERT_TRUE(pOther->Send(MakeControl(0, CTL_REQUEST, "T", "other")));
    const auto request = pNext->Receive(kDaemonWaitMs);
    ASSERT_TRUE(request.has_value()) << WaitResultName(pNext->LastWait());
    EXPECT_EQ(request->m_nKind, PK_CONTROL);
}
