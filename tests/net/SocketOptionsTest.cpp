// Options of accepted connections, read back on the relay's side of the connection: keepalive and
// the user timeout find a peer that vanished without a FIN or RST, and a refused option is warned
// about once, with its reason, instead of being ignored.

#include "net/SocketOptions.h"
#include "NetFixture.h"
#include "net/NetLog.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

int IntOption(int nFd, int nLevel, int nOption)
{
    int nValue = -1;
    socklen_t nLength = sizeof nValue;
    EXPECT_EQ(getsockopt(nFd, nLevel, nOption, &nValue, &nLength), 0) << std::strerror(errno);
    return nValue;
}

uint16_t PortOf(int nFd, bool bPeer)
{
    sockaddr_in address{};
    socklen_t nLength = sizeof address;
    const int nResult = bPeer ? getpeername(nFd, reinterpret_cast<sockaddr*>(&address), &nLength)
                              : getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nLength);
    if (nResult != 0 || address.sin_family != AF_INET)
        return 0;
    return ntohs(address.sin_port);
}

// The relay's end of the client's connection: the descriptor of this process whose peer is the
// client's address. Both ends live in the test process.
int RelaySideFd(CTestClient& client)
{
    const uint16_t nClientPort = PortOf(client.Fd(), false);
    for (int nFd = 3; nFd < 1024; ++nFd) {
        if (nFd != client.Fd() && PortOf(nFd, true) == nClientPort)
            return nFd;
    }
    return -1;
}

struct OptionsRow {
    const char* pszFault;
    int nIdleS, nIntervalS, nCount, nUserTimeoutMs;
};

void PrintTo(const OptionsRow& row, std::ostream* pOut)
{
    *pOut << row.pszFault;
}

class SocketOptionsTest : public NetFixture, public ::testing::WithParamInterface<OptionsRow> {
public:
    void SetUp() override
    {
        const OptionsRow& row = GetParam();
        m_limits.m_nKeepAliveIdleS = row.nIdleS;
        m_limits.m_nKeepAliveIntervalS = row.nIntervalS;
        m_limits.m_nKeepAliveCount = row.nCount;
        m_limits.m_nUserTimeoutMs = row.nUserTimeoutMs;
        NetFixture::SetUp();
    }
};

TEST_P(SocketOptionsTest, AcceptedConnectionsCarryKeepAliveAndUserTimeout)
{
    const OptionsRow& row = GetParam();
    SCOPED_TRACE(row.pszFault);
    CIoLink* pSocket = Connect(1);
    ASSERT_NE(pSocket, nullptr);
    const int nFd = RelaySideFd(Client(1));
    ASSERT_GE(nFd, 0);
    EXPECT_EQ(IntOption(nFd, IPPROTO_TCP, TCP_NODELAY) != 0, true);
    EXPECT_EQ(IntOption(nFd, SOL_SOCKET, SO_KEEPALIVE) != 0, row.nIdleS > 0);
    if (row.nIdleS > 0) {
        EXPECT_EQ(IntOption(nFd, IPPROTO_TCP, TCP_KEEPIDLE), row.nIdleS);
        EXPECT_EQ(IntOption(nFd, IPPROTO_TCP, TCP_KEEPINTVL), row.nIntervalS);
        EXPECT_EQ(IntOption(nFd, IPPROTO_TCP, TCP_KEEPCNT), row.nCount);
    }
    EXPECT_EQ(IntOption(nFd, IPPROTO_TCP, TCP_USER_TIMEOUT), row.nUserTimeoutMs);
}

INSTANTIATE_TEST_SUITE_P(Rows, SocketOptionsTest,
                         ::testing::Values(OptionsRow{"factory values: a vanished peer kept its name for hours", 30, 10,
                                                      3, 60000},
                                           OptionsRow{"options not passed on", 5, 2, 7, 12345},
                                           OptionsRow{"keepalive 0 still probes", 0, 10, 3, 0}));

// A refused option must not pass silently, nor give one line per connection.
TEST(SocketOptionWarningTest, AFailureIsWarnedOnceWithItsReason)
{
    std::vector<std::string> warnings;
    SetNetWarningSink([&](const std::string& strLine) { warnings.push_back(strLine); });
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Not a socket: every try fails.
    EXPECT_FALSE(SetIntSocketOption(pipeFds[0], IPPROTO_TCP, TCP_KEEPIDLE, 5, "TCP_KEEPIDLE (test)"));
    EXPECT_FALSE(SetIntSocketOption(pipeFds[1], IPPROTO_TCP, TCP_KEEPIDLE, 5, "TCP_KEEPIDLE (test)"));
    EXPECT_FALSE(SetIntSocketOption(pipeFds[0], IPPROTO_TCP, TCP_KEEPCNT, 5, "TCP_KEEPCNT (test)"));
    SetNetWarningSink(nullptr);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("TCP_KEEPIDLE (test)"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(std::strerror(ENOTSOCK)), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("TCP_KEEPCNT (test)"), std::string::npos) << warnings[1];
}

} // namespace
