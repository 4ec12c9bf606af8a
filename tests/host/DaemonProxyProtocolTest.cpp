// Behind a load balancer: connections from the addresses --proxy-protocol-from names begin with a
// PROXY header, and the address it carries is the peer's for the lists, the log and the status.
// Connections from elsewhere are served as without the option.

#include "DaemonFixture.h"
#include "HttpProbe.h"
#include "SourceClient.h"
#include "support/FreePort.h"

#include "testpeer/PeerMessages.h"
#include "wire/Digest.h"

#include <regex>

namespace {

using Bytes = std::vector<uint8_t>;
using FirstWord = CSourceClient::FirstWord;

// A binary header for TCP over IPv4 from a.b.c.d:nPort to the relay's loopback port.
Bytes V2Header(std::array<uint8_t, 4> source, uint16_t nPort, uint16_t nRelayPort)
{
    const uint8_t header[28] = {0x0D,
                                0x0A,
                                0x0D,
                                0x0A,
                                0x00,
                                0x0D,
                                0x0A,
                                0x51,
                                0x55,
                                0x49,
                                0x54,
                                0x0A,
                                0x21,
                                0x11,
                                0x00,
                                0x0C,
                                source[0],
                                source[1],
                                source[2],
                                source[3],
                                127,
                                0,
                                0,
                                1,
                                static_cast<uint8_t>(nPort >> 8),
                                static_cast<uint8_t>(nPort & 0xFF),
                                static_cast<uint8_t>(nRelayPort >> 8),
                                static_cast<uint8_t>(nRelayPort & 0xFF)};
    return Bytes(std::begin(header), std::end(header));
}

const Bytes kV2Local = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x20, 0x00, 0x00, 0x00};

Bytes Text(const std::string& strText)
{
    return Bytes(strText.begin(), strText.end());
}

class CDaemonProxyProtocolTest : public CDaemonTest {
protected:
    bool StartWithAdmin(std::vector<std::string> args)
    {
        args.insert(args.end(), {"--admin-listen", "127.0.0.1:0", "-v"});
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
    // Connects from 127.0.0.1 and sends the bytes in one write.
    std::unique_ptr<CTestPeer> ConnectSending(const Bytes& bytes)
    {
        auto pPeer = std::make_unique<CTestPeer>();
        EXPECT_TRUE(pPeer->Connect(kRelayHost, m_nPort, kDaemonWaitMs));
        EXPECT_TRUE(pPeer->SendRaw(bytes));
        return pPeer;
    }
    // The header and the login frame in one write, so that the relay reads the peer's first frame
    // bytes together with the header.
    std::unique_ptr<CTestPeer> LoginBehind(const Bytes& header, const std::string& strName)
    {
        auto pPeer = std::make_unique<CTestPeer>();
        EXPECT_TRUE(pPeer->Connect(kRelayHost, m_nPort, kDaemonWaitMs));
        const SharedFrame frame = pPeer->EncodeFrame(MakeLogin(strName, 0, DigestHex(kRelayPassword)));
        Bytes bytes(header.size() + frame->size());
        std::copy(header.begin(), header.end(), bytes.begin());
        std::copy(frame->begin(), frame->end(), bytes.begin() + static_cast<std::ptrdiff_t>(header.size()));
        EXPECT_TRUE(pPeer->SendRaw(bytes));
        return pPeer;
    }
    std::string ListFile(const std::string& strName, const std::string& strText)
    {
        const std::string strPath = m_dir.File(strName);
        EXPECT_TRUE(WriteTextFile(strPath, strText));
        return strPath;
    }

    std::string m_strAdmin;
};

} // namespace

TEST_F(CDaemonProxyProtocolTest, TheHeadersSourceIsThePeersAddressInLogAndStatus)
{
    ASSERT_TRUE(StartWithAdmin({"--proxy-protocol-from", "127.0.0.1/32,::1", "--accept-pause-ms", "0"}));
    auto pServer = LoginBehind(V2Header({192, 0, 2, 7}, 40000, m_nPort), "behind");
    ASSERT_TRUE(pServer->ReadWelcome(kDaemonWaitMs).has_value()) << m_daemon.FailureText();
    ASSERT_TRUE(m_daemon.WaitForStdout("server added: behind;", kDaemonWaitMs)) << m_daemon.FailureText();
    EXPECT_TRUE(m_daemon.WaitForStderr("from 192.0.2.7:40000", kDaemonWaitMs)) << m_daemon.Stderr();

    // The text form too, with the login sent after the greeting.
    auto pViewer = ConnectSending(Text("PROXY TCP4 198.51.100.9 198.51.100.1 5555 8370\r\n"));
    ASSERT_TRUE(pViewer->ReadWelcome(kDaemonWaitMs).has_value()) << m_daemon.FailureText();
    ASSERT_TRUE(pViewer->Login("viewer", 1, kRelayPassword));
    ASSERT_TRUE(pViewer->Receive(kDaemonWaitMs).has_value()) << m_daemon.Stderr(); // its server list: admitted
    EXPECT_TRUE(m_daemon.WaitForStderr("from 198.51.100.9:5555", kDaemonWaitMs)) << m_daemon.Stderr();

    auto answer = HttpGet(m_strAdmin, "/status", kDaemonWaitMs);
    ASSERT_TRUE(answer.has_value());
    EXPECT_NE(answer->m_strBody.find("192.0.2.7"), std::string::npos) << answer->m_strBody;
    EXPECT_NE(answer->m_strBody.find("198.51.100.9"), std::string::npos) << answer->m_strBody;
}

TEST_F(CDaemonProxyProtocolTest, TheListsJudgeTheHeadersSource)
{
    ASSERT_TRUE(StartWithAdmin({"--proxy-protocol-from", "127.0.0.1", "--deny", ListFile("deny", "192.0.2.7\n"),
                                "--max-per-address", "1", "--accept-pause-ms", "0"}));
    auto pDenied = ConnectSending(V2Header({192, 0, 2, 7}, 40000, m_nPort));
    EXPECT_FALSE(pDenied->ReadWelcome(kDaemonWaitMs).has_value());
    EXPECT_TRUE(pDenied->IsClosed());
    EXPECT_TRUE(m_daemon.WaitForStderr("refused a connection from 192.0.2.7: on the deny list", kDaemonWaitMs))
        << m_daemon.Stderr();

    // The balancer itself is not on the list: another source through it is served, and the
    // per-address limit counts that source, not the balancer.
    auto pOther = ConnectSending(V2Header({192, 0, 2, 8}, 40001, m_nPort));
    EXPECT_TRUE(pOther->ReadWelcome(kDaemonWaitMs).has_value()) << m_daemon.Stderr();
    auto pSecond = ConnectSending(V2Header({192, 0, 2, 8}, 40002, m_nPort));
    EXPECT_FALSE(pSecond->ReadWelcome(kDaemonWaitMs).has_value());
    EXPECT_TRUE(pSecond->IsClosed());
    auto pThird = ConnectSending(V2Header({192, 0, 2, 9}, 40003, m_nPort));
    EXPECT_TRUE(pThird->ReadWelcome(kDaemonWaitMs).has_value()) << m_daemon.Stderr();
}

// Per-source pacing counts the header's source: one waiting login from 192.0.2.7 does not hold up
// 192.0.2.8 behind the same balancer, while a second from 192.0.2.7 is over its source's share.
TEST_F(CDaemonProxyProtocolTest, PacingCountsTheHeadersSource)
{
    ASSERT_TRUE(StartWithAdmin(
        {"--proxy-protocol-from", "127.0.0.1", "--accept-pacing", "per-source", "--max-pending-per-source", "1"}));
    auto pFirst = ConnectSending(V2Header({192, 0, 2, 7}, 40000, m_nPort));
    ASSERT_TRUE(pFirst->ReadWelcome(kDaemonWaitMs).has_value()) << m_daemon.Stderr();
    auto pOtherSource = ConnectSending(V2Header({192, 0, 2, 8}, 40001, m_nPort));
    EXPECT_TRUE(pOtherSource->ReadWelcome(kDaemonWaitMs).has_value()) << m_daemon.Stderr();
    auto pSameSource = ConnectSending(V2Header({192, 0, 2, 7}, 40002, m_nPort));
    EXPECT_FALSE(pSameSource->ReadWelcome(kDaemonWaitMs).has_value());
    EXPECT_TRUE(pSameSource->IsClosed()) << m_daemon.Stderr();
}

TEST_F(CDaemonProxyProtocolTest, ABalancerConnectionWithoutAGoodHeaderIsEnded)
{
    ASSERT_TRUE(StartWithAdmin(
        {"--proxy-protocol-from", "127.0.0.1", "--proxy-protocol-timeout-ms", "100", "--accept-pause-ms", "0"}));
    // Nothing sent: ended at the deadline, unheard.
    EXPECT_EQ(FirstWordFrom("127.0.0.1", m_nPort, kDaemonWaitMs), FirstWord::ClosedUnheard);
    EXPECT_TRUE(m_daemon.WaitForStderr("no PROXY header within the deadline", kDaemonWaitMs)) << m_daemon.Stderr();

    // Refused at once, whatever the deadline; why is in the log (at most a line a second).
    const std::pair<const char*, Bytes> cases[] = {
        {"a frame instead", {0, 0, 0, 5, 1, 2, 3, 4, 5}},
        {"an HTTP request", Text("GET / HTTP/1.0\r\n\r\n")},
        {"a text header without its end", Text("PROXY TCP4 " + std::string(120, '1'))},
        {"a binary header claiming 64 KiB",
         {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11, 0xFF, 0xFF}},
    };
    for (const auto& [pszName, bytes] : cases) {
        SCOPED_TRACE(pszName);
        auto pPeer = ConnectSending(bytes);
        EXPECT_FALSE(pPeer->ReadWelcome(kDaemonWaitMs).has_value());
        EXPECT_TRUE(pPeer->IsClosed());
    }

    // A health check (LOCAL) is served as the balancer itself.
    auto pCheck = ConnectSending(kV2Local);
    EXPECT_TRUE(pCheck->ReadWelcome(kDaemonWaitMs).has_value()) << m_daemon.Stderr();
}

TEST_F(CDaemonProxyProtocolTest, OtherAddressesAreServedWithoutAHeader)
{
    ASSERT_TRUE(StartWithAdmin({"--proxy-protocol-from", "127.0.0.1", "--accept-pause-ms", "0"}));
    EXPECT_EQ(FirstWordFrom("127.0.0.2", m_nPort, kDaemonWaitMs), FirstWord::Greeted) << m_daemon.Stderr();
    EXPECT_TRUE(m_daemon.WaitForStderr("from 127.0.0.2:", kDaemonWaitMs)) << m_daemon.Stderr();
}

// A usage error, like any other option's malformed value.
TEST_F(CDaemonProxyProtocolTest, AMalformedListIsRefusedAtStart)
{
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1,", "an empty entry"},
        {"127.0.0.1,nonsense", "not an address or range: nonsense"},
        {"300.0.0.1/8", "not an address or range: 300.0.0.1/8"},
        {"", "needs a value"},
    };
    for (const auto& [pszList, pszError] : cases) {
        SCOPED_TRACE(pszList);
        ASSERT_TRUE(m_daemon.Spawn({"--password-file", PasswordFile(kRelayPassword), "--port",
                                    std::to_string(FindFreePort()), "--proxy-protocol-from", pszList}));
        EXPECT_TRUE(ExitedWith(m_daemon.WaitForExit(kDaemonWaitMs), 2)) << m_daemon.FailureText();
        EXPECT_NE(m_daemon.Stderr().find(std::string("--proxy-protocol-from: ") + pszError), std::string::npos)
            << m_daemon.Stderr();
    }
}
