// The PROXY header stage on a socket pair: it takes the header whole however it arrives, leaves
// every byte after it in the socket, and ends connections whose header is bad, late or crowded out.

#include "NetTestSupport.h"

#include "net/ProxyHeaderStage.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Runs a CProxyHeaderStage on one end of Unix socket pairs while the tests act as the peer on the
// other. A connection given to the stage either reaches the callback, which stores its descriptor
// and source in m_passed, or is closed by the stage with a line in m_lines. After writing, a test
// spins until the stage has caught up before it looks at the outcome.
const IpAddress kBalancer = IpAddress::FromText("127.0.0.1").value();

struct Passed {
    int m_nFd = -1;
    std::optional<sockaddr_storage> m_source;
};

class ProxyHeaderStageTest : public ::testing::Test {
protected:
    ProxyHeaderStageTest()
        : m_stage(
              [this](int nFd, const IpAddress&, const std::optional<sockaddr_storage>& source) {
                  m_passed.push_back({nFd, source});
              },
              m_log)
    {
    }
    ~ProxyHeaderStageTest() override
    {
        // Descriptors still waiting belong to the stage; those passed to the callback belong to
        // the fixture, which closes them here.
        m_stage.Clear();
        for (const Passed& passed : m_passed)
            ::close(passed.m_nFd);
        for (const int nFd : m_peers)
            ::close(nFd);
    }
    // A connection handed to the stage; the peer's end is returned.
    int Begin(int nTimeoutMs = 60000)
    {
        int fds[2];
        // EXPECT rather than ASSERT, because ASSERT macros need a function that returns void.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        m_stage.Begin(fds[0], kBalancer, nTimeoutMs);
        m_peers.push_back(fds[1]);
        return fds[1];
    }
    static void Write(int nFd, const std::string& strBytes)
    {
        // MSG_NOSIGNAL makes a write to an ended connection fail this check instead of killing the
        // test process with SIGPIPE.
        ASSERT_EQ(::send(nFd, strBytes.data(), strBytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(strBytes.size()));
    }
    static std::string ReadAll(int nFd)
    {
        std::string strIn;
        char buffer[256];
        for (ssize_t n; (n = ::recv(nFd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
            strIn.append(buffer, static_cast<size_t>(n));
        return strIn;
    }
    // The stage closed its end: the peer reads end of stream, or a reset where the stage left
    // unread bytes behind.
    static bool IsEnded(int nFd)
    {
        char ch;
        // Consumes a byte if one is queued. An open but silent connection gives -1 with EAGAIN,
        // which counts as not ended.
        const ssize_t n = ::recv(nFd, &ch, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    std::vector<std::string> m_lines;
    CRateLimitedLog m_log{[this](const std::string& strLine) { m_lines.push_back(strLine); }, std::chrono::seconds(0)};
    std::vector<Passed> m_passed;
    std::vector<int> m_peers;
    // Stays the last member: it is built after m_log, which it is given, and destroyed before
    // m_passed, which its callback fills.
    CProxyHeaderStage m_stage;
};

TEST_F(ProxyHeaderStageTest, AHeaderInPiecesIsReadWholeAndWhatFollowsStaysInTheSocket)
{
    const int nPeer = Begin();
    const std::string strHeader = "PROXY TCP4 192.0.2.7 198.51.100.1 40000 5678\r\n";
    // The header has 46 bytes. Six pieces of 7 and one of 3 send 45 of them, all but the final
    // newline, so nothing may pass yet.
    for (size_t nAt = 0; nAt + 1 < strHeader.size(); nAt += 7) {
        Write(nPeer, strHeader.substr(nAt, std::min<size_t>(7, strHeader.size() - 1 - nAt)));
        SpinPending();
        ASSERT_TRUE(m_passed.empty()) << nAt;
    }
    // The newline and the payload arrive in one write, so a stage that read ahead would swallow
    // payload bytes.
    Write(nPeer, std::string("\n") + "frame bytes");
    ASSERT_TRUE(SpinUntil([&] { return !m_passed.empty(); }));
    ASSERT_TRUE(m_passed[0].m_source.has_value());
    const auto& source = reinterpret_cast<const sockaddr_in&>(*m_passed[0].m_source);
    EXPECT_EQ(source.sin_family, AF_INET);
    EXPECT_EQ(ntohl(source.sin_addr.s_addr), 0xC0000207u);
    EXPECT_EQ(ntohs(source.sin_port), 40000);
    EXPECT_EQ(ReadAll(m_passed[0].m_nFd), "frame bytes");
    EXPECT_EQ(m_stage.Waiting(), 0u);
}

TEST_F(ProxyHeaderStageTest, ALocalHeaderPassesWithoutASource)
{
    const int nPeer = Begin();
    // The explicit length 16 is needed because the header contains zero bytes; without it the
    // string would stop after the first four characters.
    Write(nPeer, std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16) + "x");
    ASSERT_TRUE(SpinUntil([&] { return !m_passed.empty(); }));
    EXPECT_FALSE(m_passed[0].m_source.has_value());
    EXPECT_EQ(ReadAll(m_passed[0].m_nFd), "x");
}

TEST_F(ProxyHeaderStageTest, BadLateAndCrowdedOutHeadersEndTheirConnections)
{
    const int nBad = Begin();
    Write(nBad, "GET / HTTP/1.0\r\n");
    ASSERT_TRUE(SpinUntil([&] { return m_stage.Waiting() == 0; }));
    EXPECT_TRUE(IsEnded(nBad));
    const int nClosedEarly = Begin();
    ::shutdown(nClosedEarly, SHUT_WR);
    ASSERT_TRUE(SpinUntil([&] { return m_stage.Waiting() == 0; }));
    EXPECT_TRUE(IsEnded(nClosedEarly));

    // With a timeout of 0 the deadline is due at once, and a partial header does not extend it.
    const int nLate = Begin(0);
    Write(nLate, "PROXY TCP4");
    ASSERT_TRUE(SpinUntil([&] { return m_stage.Waiting() == 0; }));
    EXPECT_TRUE(IsEnded(nLate));

    const int nOldest = Begin();
    // Together with nOldest this makes exactly kMaxWaiting connections, which still fit.
    for (size_t i = 1; i < CProxyHeaderStage::kMaxWaiting; ++i)
        Begin();
    EXPECT_FALSE(IsEnded(nOldest));
    // One too many: the oldest is ended inside Begin itself, so no spinning is needed before the
    // checks.
    Begin();
    EXPECT_EQ(m_stage.Waiting(), CProxyHeaderStage::kMaxWaiting);
    EXPECT_TRUE(IsEnded(nOldest));
    EXPECT_TRUE(m_passed.empty());

    // One line for each ending, in the order provoked above; the connections still waiting add
    // none.
    const std::vector<std::string> expected = {
        "ended a connection from 127.0.0.1: not a PROXY header",
        "ended a connection from 127.0.0.1: closed before its PROXY header",
        "ended a connection from 127.0.0.1: no PROXY header within the deadline",
        "ended a connection from 127.0.0.1: no PROXY header yet while 256 others wait",
    };
    EXPECT_EQ(m_lines, expected);
}

} // namespace
