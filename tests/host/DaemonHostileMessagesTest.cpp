// Messages a hostile peer can send the real daemon: what they cost and what the relay makes of
// them, end to end.

#include "DaemonFixture.h"

#include "testpeer/PeerMessages.h"
#include "wire/Cipher.h"

using namespace std::string_view_literals;

namespace {

class CDaemonHostileMessagesTest : public CDaemonTest {};

// The frame of a plain body, enciphered as every peer does.
SharedFrame FrameOfBody(const std::vector<uint8_t>& body)
{
    auto pFrame = std::make_shared<Frame>(4 + body.size());
    for (size_t i = 0; i < 4; ++i)
        pFrame->First()[i] = static_cast<uint8_t>(body.size() >> (8 * i));
    CCipher cipher;
    cipher.Apply(body, pFrame->First().data() + 4);
    return pFrame;
}

void PutU32(std::vector<uint8_t>& body, uint32_t n)
{
    for (size_t i = 0; i < 4; ++i)
        body.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

// A PK_SERVER_DATA of 62 bytes on the wire, claiming 64 MiB - 100 bytes of
// data, of which 13 came. Its server name would follow the data, so it reads as empty.
SharedFrame ShortServerDataFrame()
{
    std::vector<uint8_t> body;
    PutU32(body, 0); // body length, filled in below
    body.push_back(PK_SERVER_DATA);
    for (uint32_t n : {1u, 2u, 3u, 4u, 1u}) // B, D, A, C, and a flag that leaves out m_dwExtra
        PutU32(body, n);
    body.insert(body.end(), 16, 0x5A);
    PutU32(body, 64u * 1024 * 1024 - 100);
    body.insert(body.end(), 13, 0x42);
    body[0] = static_cast<uint8_t>(body.size());
    return FrameOfBody(body);
}

} // namespace

// A PK_CONTROL whose payload claims 65,535 bytes but ends after the two names used to be
// zero-filled and delivered as a 64 KiB message. A message that never arrived whole is not
// forwarded (the request itself still counts: its sender stays); what follows it still is.
TEST_F(CDaemonHostileMessagesTest, AControlPayloadShorterThanItsCountIsNotForwarded)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50"}), 0);
    auto pServer = AdmitServer("S");
    auto pViewer = AdmitViewer("V");
    ASSERT_TRUE(pServer && pViewer);

    const std::vector<uint8_t> payload = WriteControlPayload(0, CTL_REQUEST, "S", "V");
    std::vector<uint8_t> body;
    PutU32(body, 0);
    body.push_back(PK_CONTROL);
    body.push_back(0xFF);
    body.push_back(0xFF);
    body.insert(body.end(), payload.begin(), payload.end());
    body[0] = static_cast<uint8_t>(body.size());
    ASSERT_TRUE(pViewer->SendFrame(FrameOfBody(body)));
    ASSERT_TRUE(pViewer->Send(MakeControl(7, CTL_REQUEST, "S", "V")));

    const SharedFrame received = pServer->ReceiveFrame(kDaemonWaitMs);
    ASSERT_NE(received, nullptr) << WaitResultName(pServer->LastWait());
    EXPECT_LT(received->size(), 1000u) << "the short message went out at its claimed size";
    const CPacket packet = pServer->DecodeFrame(received);
    EXPECT_EQ(packet.m_nKind, PK_CONTROL);
    EXPECT_EQ(packet.m_data.size(), packet.m_wDataLen);
}

// The whole attack: a server logged in under the empty name (a NUL-first name), a viewer attached
// to "", and a 62-byte PK_SERVER_DATA claiming 64 MiB went out to the viewer as a 64 MiB frame.
TEST_F(CDaemonHostileMessagesTest, AShortServerDataFromAServerWithoutANameReachesNobody)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50"}), 0);
    std::string strError;
    auto pServer = ConnectAndLogin(kRelayHost, m_nPort, "\0x"sv, 0, kRelayPassword, kDaemonWaitMs, &strError);
    ASSERT_NE(pServer, nullptr) << strError;
    ASSERT_TRUE(m_daemon.WaitForStdout("server added: ", kDaemonWaitMs));
    auto pViewer = AdmitViewer("V");
    ASSERT_NE(pViewer, nullptr);
    ASSERT_TRUE(pViewer->Send(MakeControl(0, CTL_JOIN, "", "V")));
    pServer->ReceiveKind(PK_CONTROL, 500); // the join, where it still finds the server

    ASSERT_TRUE(pServer->SendFrame(ShortServerDataFrame()));
    const SharedFrame received = pViewer->ReceiveFrame(1000);
    EXPECT_TRUE(received == nullptr || received->size() < 1000)
        << "a 62-byte message reached the viewer as " << received->size() << " bytes";
}

// A name whose first byte is NUL reads as "Anonymous", like an empty one: nobody logs in under the
// empty name.
TEST_F(CDaemonHostileMessagesTest, ANulFirstNameLogsInAsAnonymous)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "50"}), 0);
    std::string strError;
    auto pServer = ConnectAndLogin(kRelayHost, m_nPort, "\0hidden"sv, 0, kRelayPassword, kDaemonWaitMs, &strError);
    ASSERT_NE(pServer, nullptr) << strError;
    EXPECT_TRUE(m_daemon.WaitForStdout("server added: Anonymous;", kDaemonWaitMs)) << m_daemon.Stdout();
    std::vector<std::string> names;
    auto pViewer = AdmitViewer("V", &names);
    ASSERT_NE(pViewer, nullptr);
    EXPECT_EQ(names, std::vector<std::string>{"Anonymous"});
}
