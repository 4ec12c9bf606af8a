// Admission end to end: the peer limit is a cap on the table, an attachment ends with the peer
// that made it, and with per-source pacing one address's idle connections hold up nobody else.
// A second source address on loopback (127.0.0.2) stands for another host.

#include "DaemonFixture.h"

#include "testpeer/PeerMessages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kOtherSource = "127.0.0.2";

int MsSince(Clock::time_point start)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A connection that says nothing, from a chosen loopback source address.
class CIdleConnection {
public:
    CIdleConnection(const char* pszSource, uint16_t nPort)
    {
        m_nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        ::inet_pton(AF_INET, pszSource, &source.sin_addr);
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        relay.sin_port = htons(nPort);
        ::inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
        if (m_nFd < 0 || ::bind(m_nFd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(m_nFd, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0)
            Close();
    }
    ~CIdleConnection() { Close(); }
    CIdleConnection(const CIdleConnection&) = delete;
    CIdleConnection& operator=(const CIdleConnection&) = delete;

    bool IsConnected() const { return m_nFd >= 0; }
    enum class Seen { Nothing, Bytes, Closed };
    // Waits for the relay to send something (its greeting) or to close the connection.
    Seen Wait(int nTimeoutMs)
    {
        pollfd ready{m_nFd, POLLIN, 0};
        if (m_nFd < 0 || ::poll(&ready, 1, nTimeoutMs) <= 0)
            return Seen::Nothing;
        char buffer[256];
        const ssize_t nRead = ::recv(m_nFd, buffer, sizeof buffer, 0);
        return nRead > 0 ? Seen::Bytes : Seen::Closed;
    }
    void Close()
    {
        if (m_nFd >= 0)
            ::close(m_nFd);
        m_nFd = -1;
    }

private:
    int m_nFd = -1;
};

class CDaemonAdmissionTest : public CDaemonTest {};

} // namespace

TEST_F(CDaemonAdmissionTest, PeerLimitCapsTheTableWhateverIsWaiting)
{
    ASSERT_NE(StartDaemon({"--max-peers", "4", "--accept-pause-ms", "0", "-v"}), 0);
    // Without an accept pause all twenty are greeted before any logs in.
    std::vector<std::unique_ptr<CTestPeer>> peers;
    for (int i = 0; i < 20; ++i) {
        auto pPeer = std::make_unique<CTestPeer>();
        ASSERT_TRUE(pPeer->Connect(kRelayHost, m_nPort, kDaemonWaitMs));
        ASSERT_TRUE(pPeer->ReadWelcome(kDaemonWaitMs).has_value()) << i << ": " << WaitResultName(pPeer->LastWait());
        peers.push_back(std::move(pPeer));
    }
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(peers[static_cast<size_t>(i)]->Login("s" + std::to_string(i), 0, kRelayPassword));

    // The logins race on the I/O threads, so which four get in is not known beforehand.
    std::vector<CTestPeer*> admitted;
    for (int i = 0; i < 20; ++i) {
        CTestPeer& peer = *peers[static_cast<size_t>(i)];
        // A refused peer is told nothing: its connection just ends.
        if (!peer.Receive(300).has_value() && peer.LastWait() == WaitResult::TimedOut)
            admitted.push_back(&peer);
        else
            EXPECT_EQ(peer.LastWait(), WaitResult::Closed) << i << " was sent something";
    }
    ASSERT_EQ(admitted.size(), 4u);
    EXPECT_TRUE(m_daemon.WaitForStderr("the relay is full (4 peers)", kDaemonWaitMs)) << m_daemon.Stderr();
    std::vector<std::string> names;
    admitted.front()->Close();
    // Its departure is seen on its own I/O thread; a login on another could reach the core first.
    ASSERT_TRUE(m_daemon.WaitForStderr("departed: server", kDaemonWaitMs)) << m_daemon.Stderr();
    EXPECT_NE(AdmitViewer("V", &names), nullptr) << "a departure did not make room";
    EXPECT_EQ(names.size(), 3u);
}

TEST_F(CDaemonAdmissionTest, AttachmentEndsWithThePeerThatMadeIt)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "0"}), 0);
    auto pServer = AdmitServer("S");
    auto pJoiner = AdmitServer("X"); // a server may join another server under its own name
    auto pViewer = AdmitViewer("V");
    ASSERT_TRUE(pServer && pJoiner && pViewer);
    ASSERT_TRUE(pJoiner->Send(MakeControl(0, CTL_JOIN, "S", "X")));
    ASSERT_TRUE(pViewer->Send(MakeControl(0, CTL_JOIN, "S", "V")));
    ASSERT_TRUE(pServer->ReceiveKind(PK_CONTROL, kDaemonWaitMs).has_value());
    ASSERT_TRUE(pServer->ReceiveKind(PK_CONTROL, kDaemonWaitMs).has_value());
    pJoiner->Close();
    ASSERT_TRUE(m_daemon.WaitForStdout("server removed: X;", kDaemonWaitMs));

    // A viewer that takes the name afterwards never joined S.
    auto pNewcomer = AdmitViewer("X");
    ASSERT_NE(pNewcomer, nullptr);
    ASSERT_TRUE(pServer->Send(MakeServerData("S", PatternBytes(1000))));
    ASSERT_TRUE(pViewer->ReceiveKind(PK_SERVER_DATA, kDaemonWaitMs).has_value()) << "the joined viewer got nothing";
    EXPECT_FALSE(pNewcomer->Receive(300).has_value()) << "screen data reached a viewer that never joined";
    EXPECT_EQ(pNewcomer->LastWait(), WaitResult::TimedOut);

    pServer->Close();
    ExpectEnded(*pViewer, "the joined viewer");
    EXPECT_FALSE(pNewcomer->Receive(300).has_value());
    EXPECT_EQ(pNewcomer->LastWait(), WaitResult::TimedOut) << "a viewer that never joined was ended with S";
}

TEST_F(CDaemonAdmissionTest, PerSourcePacingLetsOtherAddressesInPastIdleConnections)
{
    // The factory timers: each idle connection would hold accepting shut for 5 s.
    ASSERT_NE(StartDaemon({"--accept-pacing", "per-source", "-v"}), 0);
    CIdleConnection idle(kOtherSource, m_nPort);
    ASSERT_TRUE(idle.IsConnected()) << "no second loopback source address";
    ASSERT_EQ(idle.Wait(kDaemonWaitMs), CIdleConnection::Seen::Bytes) << "the idle connection was not greeted";
    // Its address is paced as before: the next connection from it waits.
    CIdleConnection second(kOtherSource, m_nPort);
    ASSERT_TRUE(second.IsConnected());

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto start = Clock::now();
        auto pViewer = AdmitViewer("V" + std::to_string(i));
        ASSERT_NE(pViewer, nullptr);
        EXPECT_LT(MsSince(start), 2000) << "another address's idle connection held this one up";
        pViewer->Close();
    }
    EXPECT_EQ(second.Wait(500), CIdleConnection::Seen::Nothing) << "the idle address's pause was not kept";
    EXPECT_TRUE(m_daemon.WaitForStderr("holding connection", kDaemonWaitMs)) << m_daemon.Stderr();
}

TEST_F(CDaemonAdmissionTest, PerSourcePacingBoundsWaitingConnectionsPerAddress)
{
    ASSERT_NE(StartDaemon({"--accept-pacing", "per-source", "--max-pending-per-source", "2", "-v"}), 0);
    CIdleConnection greeted(kOtherSource, m_nPort);
    ASSERT_EQ(greeted.Wait(kDaemonWaitMs), CIdleConnection::Seen::Bytes);
    CIdleConnection held(kOtherSource, m_nPort);
    CIdleConnection third(kOtherSource, m_nPort);
    ASSERT_TRUE(held.IsConnected() && third.IsConnected());
    EXPECT_EQ(third.Wait(kDaemonWaitMs), CIdleConnection::Seen::Closed) << "a connection past the bound was kept";
    EXPECT_EQ(held.Wait(200), CIdleConnection::Seen::Nothing);
    EXPECT_NE(AdmitServer("S"), nullptr) << "one address's bound kept another out";
}
