// CTestPeer against a stand-in relay on 127.0.0.1: connect, greeting, login, receive, close and
// timeouts. Waits are bounded; none of them is measured.

#include "FakeRelay.h"
#include "testpeer/PeerMessages.h"
#include "testpeer/TestPeer.h"
#include "wire/DebugTrace.h"
#include "wire/Digest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Generous, so that a loaded machine does not fail a test; a passing test never waits this long.
constexpr int kWaitMs = 5000;
// For "nothing arrives": the wait must run out, however long it takes.
constexpr int kQuietMs = 50;

// For tests that care only about the number in the relay's greeting; the rest of the script keeps
// its defaults.
FakeRelayScript Greeting(uint64_t nConnection)
{
    FakeRelayScript script;
    script.m_nConnection = nConnection;
    return script;
}

// The relay sends back nFrames frames and then closes, either in order or, with bReset, by a
// connection reset.
FakeRelayScript ClosingAfter(int nFrames, bool bReset)
{
    FakeRelayScript script;
    script.m_nCloseAfterFrames = nFrames;
    script.m_bResetOnClose = bReset;
    return script;
}

// Gives each test its own relay and peer. Start only connects: the greeting is still unread
// afterwards, so a test has to take it with ReadWelcome or ReceiveFrame before it looks for
// anything else.
class TestPeerLoopback : public ::testing::Test {
protected:
    // Connected and greeted, ready for the test's exchange.
    void Start(FakeRelayScript script = {})
    {
        m_pRelay = std::make_unique<CFakeRelay>(std::move(script));
        // A zero port would mean that the relay is not listening, so the test stops before trying
        // to connect.
        ASSERT_NE(m_pRelay->Port(), 0);
        ASSERT_TRUE(m_peer.Connect("127.0.0.1", m_pRelay->Port(), kWaitMs)) << m_peer.LastError();
    }

    // Declared before m_peer and therefore destroyed after it, so the relay still exists when the
    // peer goes away.
    std::unique_ptr<CFakeRelay> m_pRelay;
    CTestPeer m_peer;
};

TEST_F(TestPeerLoopback, WelcomeThenLoginComesBackWithTheDigestOfThePassword)
{
    // The number is larger than 32 bits can hold, so a cut anywhere between the relay and the peer
    // would change it.
    Start(Greeting(20241221090507ull));
    EXPECT_EQ(m_peer.ReadWelcome(kWaitMs), 20241221090507ull);
    EXPECT_EQ(m_peer.ConnectionNumber(), 20241221090507ull);

    ASSERT_TRUE(m_peer.Login("srv", 0, "wemb"));
    const std::optional<CPacket> echo = m_peer.Receive(kWaitMs);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->m_nKind, PK_LOGIN);
    EXPECT_EQ(echo->m_strName, "srv");
    EXPECT_EQ(echo->m_nRole, 0);
    // The relay returns the login as it was sent, which shows that the digest travels in place of
    // the password.
    EXPECT_EQ(echo->m_strDigest, DigestHex("wemb"));
}

TEST_F(TestPeerLoopback, NothingWithinTheTimeIsNotAClose)
{
    Start();
    // The greeting has to be taken first, or the quiet wait below would receive it.
    ASSERT_TRUE(m_peer.ReadWelcome(kWaitMs));
    EXPECT_FALSE(m_peer.Receive(kQuietMs));
    EXPECT_EQ(m_peer.LastWait(), WaitResult::TimedOut);
    EXPECT_FALSE(m_peer.IsClosed());
    EXPECT_FALSE(m_peer.Receive(0)) << "a zero wait only looks";
    EXPECT_EQ(m_peer.LastWait(), WaitResult::TimedOut);

    // Still usable afterwards.
    ASSERT_TRUE(m_peer.Send(MakeServerText("srv", "after the timeout")));
    const std::optional<CPacket> echo = m_peer.Receive(kWaitMs);
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->m_strInfo, "after the timeout");
}

struct CloseCase {
    const char* pszFault;
    bool bReset;
};

// Both rows use the same m_peer, so the second also shows that a peer can connect again after a
// close and starts without the old closed state.
TEST_F(TestPeerLoopback, ARelayCloseIsToldFromATimeoutAndComesAfterWhatWasSentBeforeIt)
{
    const CloseCase cases[] = {
        {"an orderly close taken for a timeout", false},
        {"a reset taken for a timeout or a failure", true},
    };
    for (const CloseCase& row : cases) {
        SCOPED_TRACE(row.pszFault);
        Start(ClosingAfter(1, row.bReset));
        ASSERT_TRUE(m_peer.ReadWelcome(kWaitMs));
        // This is the single frame after which the relay closes.
        ASSERT_TRUE(m_peer.Send(MakeEvents("srv", SampleEvents(2))));
        const std::optional<CPacket> echo = m_peer.Receive(kWaitMs);
        if (!row.bReset) { // a reset may discard what was still in flight
            ASSERT_TRUE(echo) << WaitResultName(m_peer.LastWait());
            EXPECT_EQ(echo->m_nKind, PK_EVENTS);
        }
        // With an echo in hand, receiving goes on until it fails, which must be the close. If the
        // reset discarded the echo, the loop is skipped and LastWait still tells how the first
        // Receive ended.
        while (echo && m_peer.Receive(kWaitMs)) {}
        EXPECT_EQ(m_peer.LastWait(), WaitResult::Closed);
        EXPECT_TRUE(m_peer.IsClosed());
        EXPECT_FALSE(m_peer.Receive(0)) << "closed stays closed";
        EXPECT_EQ(m_peer.LastWait(), WaitResult::Closed);
        m_pRelay.reset();
    }
}

TEST_F(TestPeerLoopback, ShutdownWriteEndsTheRelaysSideToo)
{
    Start();
    ASSERT_TRUE(m_peer.ReadWelcome(kWaitMs));
    // Ends only the sending direction, so the peer can still read. The relay answers by closing
    // its side, and the wait below must report that close instead of running out.
    ASSERT_TRUE(m_peer.ShutdownWrite());
    EXPECT_FALSE(m_peer.Receive(kWaitMs));
    EXPECT_EQ(m_peer.LastWait(), WaitResult::Closed);
}

TEST_F(TestPeerLoopback, FramesAreCutRightWhateverWayTheyArrive)
{
    // Two frames in one write after the greeting, and an empty frame between them, which carries
    // no message.
    CCipher cipher;
    const SharedFrame first = EncodeFrame(MakeServerText("srv", "one"), cipher);
    const SharedFrame second = EncodeFrame(MakeServerText("srv", "two"), cipher);
    FakeRelayScript script;
    script.m_afterWelcome = first->Bytes();
    // Four zero bytes are a length prefix announcing an empty body. The peer must pass over them,
    // so that the second Receive returns the text two.
    script.m_afterWelcome.insert(script.m_afterWelcome.end(), {0, 0, 0, 0});
    script.m_afterWelcome.insert(script.m_afterWelcome.end(), second->begin(), second->end());
    Start(script);

    ASSERT_TRUE(m_peer.ReadWelcome(kWaitMs));
    const std::optional<CPacket> one = m_peer.Receive(kWaitMs);
    const std::optional<CPacket> two = m_peer.Receive(kWaitMs);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->m_strInfo, "one");
    EXPECT_EQ(two->m_strInfo, "two");

    // A large body, read in many pieces, and a raw frame sent byte-exact.
    const std::vector<uint8_t> data = PatternBytes(3 << 20, 3);
    // 3 << 20 is 3145728 bytes, far more than one read is likely to return, so the peer has to
    // assemble the body.
    ASSERT_TRUE(m_peer.Send(MakeServerData("srv", data)));
    const std::optional<CPacket> big = m_peer.Receive(kWaitMs);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->m_data, data);

    ASSERT_TRUE(m_peer.SendRaw(first->First()));
    // ReceiveFrame hands over the frame undecoded, so its bytes can be compared before DecodeFrame
    // reads the message.
    const SharedFrame raw = m_peer.ReceiveFrame(kWaitMs);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, *first);
    EXPECT_EQ(m_peer.DecodeFrame(raw).m_strInfo, "one");
}

TEST_F(TestPeerLoopback, APreEncodedFrameCanBeSentManyTimes)
{
    Start();
    ASSERT_TRUE(m_peer.ReadWelcome(kWaitMs));
    // Encoded once and sent three times. Sending must neither use up the frame nor change it, so
    // each echo has to equal the same bytes.
    const SharedFrame frame = m_peer.EncodeFrame(MakeServerData("srv", PatternBytes(1000)));
    ASSERT_TRUE(frame);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(m_peer.SendFrame(frame));
    for (int i = 0; i < 3; ++i) {
        const SharedFrame echo = m_peer.ReceiveFrame(kWaitMs);
        ASSERT_TRUE(echo) << i;
        EXPECT_EQ(*echo, *frame);
    }
    // All three frames come back whole, so the two counts differ only by the greeting, which the
    // peer received but did not send.
    EXPECT_EQ(m_peer.BytesSent(), m_peer.BytesReceived() - 17 /* the greeting */);
}

TEST_F(TestPeerLoopback, AFrameOverTheLimitFailsWithoutWaitingForIt)
{
    FakeRelayScript script;
    // The length is little-endian: 00 00 10 00 reads as 0x00100000, or 1048576, well above the
    // limit of 1024 set below.
    script.m_afterWelcome = {0x00, 0x00, 0x10, 0x00}; // announces 1 MiB that never comes
    Start(script);
    // Set before the first read, since the greeting and the oversized length may arrive together.
    // The greeting itself has 17 bytes and passes.
    m_peer.SetMaxFrameBytes(1024);
    ASSERT_TRUE(m_peer.ReadWelcome(kWaitMs));
    EXPECT_FALSE(m_peer.Receive(kWaitMs));
    // Failed, not TimedOut: the length alone is enough to refuse the frame, without waiting for a
    // body.
    EXPECT_EQ(m_peer.LastWait(), WaitResult::Failed);
    EXPECT_EQ(m_peer.LastError(), EMSGSIZE);
}

TEST_F(TestPeerLoopback, ReceiveKindSkipsOtherKinds)
{
    Start();
    ASSERT_TRUE(m_peer.ReadWelcome(kWaitMs));
    // Sent before the control record, so its echo comes first and has to be stepped over.
    ASSERT_TRUE(m_peer.Send(MakeServerText("srv", "skip me")));
    ASSERT_TRUE(m_peer.Send(MakeControl(0, CTL_REPLY, "srv", "me")));
    std::vector<CPacket> skipped;
    // The records passed over on the way are handed back through the last argument, which may be
    // left out, as in the second call.
    const std::optional<CPacket> control = m_peer.ReceiveKind(PK_CONTROL, kWaitMs, &skipped);
    ASSERT_TRUE(control);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].m_nKind, PK_SERVER_TEXT);
    // Both echoes have been consumed by now, so this wait has to run out.
    EXPECT_FALSE(m_peer.ReceiveKind(PK_CONTROL, kQuietMs));
    EXPECT_EQ(m_peer.LastWait(), WaitResult::TimedOut);
}

TEST_F(TestPeerLoopback, ADifferentKeyInputReadsNothingRight)
{
    Start(Greeting(42));
    // This peer never connects; decoding a frame needs only its cipher, which is made from the key
    // input given here.
    CTestPeer stranger("some other key input");
    // Taken as a raw frame instead of through ReadWelcome, so that both peers can decode the same
    // bytes.
    const SharedFrame greeting = m_peer.ReceiveFrame(kWaitMs);
    ASSERT_TRUE(greeting);
    EXPECT_EQ(m_peer.DecodeFrame(greeting).m_nConnection, 42u);
    // The misread body may fail to decode; its trace line is expected, not shown.
    const DebugTraceSink previous = SetDebugTraceSink([](std::string_view) {});
    const CPacket misread = stranger.DecodeFrame(greeting);
    // Puts the earlier sink back, so trace lines from later tests are shown again.
    SetDebugTraceSink(previous);
    // Bytes read with the wrong key may happen to look like a PK_WELCOME, so only the right kind
    // together with the right number counts as a correct reading.
    EXPECT_FALSE(misread.m_nKind == PK_WELCOME && misread.m_nConnection == 42u);
}

TEST(TestPeerConnect, FailuresAreReportedNotWaitedOut)
{
    // A bound socket that does not listen refuses connections.
    const int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nSize = sizeof address;
    ASSERT_EQ(::bind(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // bind was given port 0 and chose a free one, which is read back here for the connect.
    ASSERT_EQ(::getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nSize), 0);

    CTestPeer peer;
    EXPECT_FALSE(peer.Connect("127.0.0.1", ntohs(address.sin_port), kWaitMs));
    EXPECT_EQ(peer.LastError(), ECONNREFUSED);
    EXPECT_FALSE(peer.IsConnected());
    EXPECT_FALSE(peer.Receive(0));
    // Without a connection there is nothing to wait for, so the result is Failed and not TimedOut.
    EXPECT_EQ(peer.LastWait(), WaitResult::Failed);
    EXPECT_FALSE(peer.Send(MakeServerText("s", "i")));
    EXPECT_FALSE(peer.Connect("not an address", 1, kWaitMs));
    // Text that cannot be used as an address gives its own error, replacing the ECONNREFUSED of
    // the attempt before.
    EXPECT_EQ(peer.LastError(), EINVAL);
    ::close(nFd);

    std::string strError;
    // The address still holds the port of the socket just closed, where nothing listens, so this
    // connect fails as well. The message has to name the step that failed.
    EXPECT_FALSE(ConnectAndLogin("127.0.0.1", ntohs(address.sin_port), "me", 1, "pw", kWaitMs, &strError));
    EXPECT_NE(strError.find("connect"), std::string::npos);
}

TEST(TestPeerConnect, ConnectAndLoginLeavesAReadyPeer)
{
    CFakeRelay relay(Greeting(7));
    std::string strError;
    // The call does the whole opening: it connects, takes the greeting and logs in. That is why
    // the connection number is known below without a ReadWelcome, and why the first Receive
    // returns the echo of the login.
    const std::unique_ptr<CTestPeer> pPeer =
        ConnectAndLogin("localhost", relay.Port(), "viewer", 1, "wemb", kWaitMs, &strError);
    ASSERT_TRUE(pPeer) << strError;
    EXPECT_EQ(pPeer->ConnectionNumber(), 7u);
    const std::optional<CPacket> login = pPeer->Receive(kWaitMs);
    ASSERT_TRUE(login);
    EXPECT_EQ(login->m_nKind, PK_LOGIN);
    EXPECT_EQ(login->m_nRole, 1);
}

// One peer per thread, as the load generator uses them: each peer's cipher and frame reader are
// its own, so the streams must not disturb one another.
TEST(TestPeerThreads, PeersOnSeveralThreadsKeepTheirStreamsApart)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    std::vector<std::unique_ptr<CFakeRelay>> relays;
    for (int i = 0; i < kThreads; ++i)
        relays.push_back(std::make_unique<CFakeRelay>());
    // One counter for each thread, all created before the threads start. Each thread writes only
    // its own int, so no lock is needed; a vector<bool> would pack neighbours into shared storage
    // and break that.
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and stays alive, since the threads are joined before the test ends.
        threads.emplace_back([&, t] {
            CTestPeer peer;
            if (!peer.Connect("127.0.0.1", relays[t]->Port(), kWaitMs) || !peer.ReadWelcome(kWaitMs))
                return;
            for (int r = 0; r < kRounds; ++r) {
                // The thread number selects the pattern and the round adds to the length: thread 2
                // in round 3 sends 65536 + 3 = 65539 bytes of pattern 2. Data from another thread
                // or an earlier round therefore does not match.
                const std::vector<uint8_t> data =
                    PatternBytes(64 * 1024 + static_cast<size_t>(r), static_cast<uint32_t>(t));
                if (!peer.Send(MakeServerData("srv", data)))
                    return;
                const std::optional<CPacket> echo = peer.Receive(kWaitMs);
                // Results are only counted here and checked after the join. A thread that returned
                // early leaves its count below kRounds, so its failure is seen there too.
                if (echo && echo->m_data == data)
                    ++good[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(good[t], kRounds) << "thread " << t;
}

} // namespace
