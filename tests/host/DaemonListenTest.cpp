// Where the daemon listens: --listen ADDR[:PORT], repeatable, IPv4 and IPv6; the factory default
// stays every IPv4 address.

#include "DaemonFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Connects to the address and waits for the relay's greeting; true when its first bytes came.
bool Greeted(int nFamily, const char* pszHost, uint16_t nPort)
{
    // One zeroed buffer, large and aligned enough for either family, serves both branches; nLength
    // tells connect() how much of it counts.
    sockaddr_storage address{};
    socklen_t nLength = 0;
    if (nFamily == AF_INET6) {
        auto& address6 = reinterpret_cast<sockaddr_in6&>(address);
        address6.sin6_family = AF_INET6;
        address6.sin6_port = htons(nPort);
        inet_pton(AF_INET6, pszHost, &address6.sin6_addr);
        nLength = sizeof address6;
    } else {
        auto& address4 = reinterpret_cast<sockaddr_in&>(address);
        address4.sin_family = AF_INET;
        address4.sin_port = htons(nPort);
        inet_pton(AF_INET, pszHost, &address4.sin_addr);
        nLength = sizeof address4;
    }
    const int fd = socket(nFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bGreeted = false;
    // A refused connection ends here with false at once, so only a port that accepts and then
    // stays silent costs the full wait.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), nLength) == 0) {
        pollfd readable{fd, POLLIN, 0};
        char sz[4];
        // A peer that closes without a word also makes the socket readable, but recv() then
        // returns 0. Only a count above 0 is a greeting. Polling first keeps recv() from blocking
        // without end.
        bGreeted = poll(&readable, 1, kDaemonWaitMs) == 1 && recv(fd, sz, sizeof sz, 0) > 0;
    }
    if (fd >= 0)
        close(fd);
    return bGreeted;
}

class CDaemonListenTest : public CDaemonTest {};

} // namespace

TEST_F(CDaemonListenTest, AnIPv6AddressIsListenedOnAndOnlyIt)
{
    // With no port in the address the daemon listens on its ordinary one, which StartDaemon
    // returns and the probes below use.
    ASSERT_NE(StartDaemon({"--listen", "[::1]", "--accept-pause-ms", "0"}), 0);
    EXPECT_TRUE(Greeted(AF_INET6, "::1", m_nPort)) << m_daemon.Stderr();
    // Asked after the IPv6 probe: by then the daemon is known to answer, so a failure here means
    // that IPv4 is not listened on, not that the daemon is slow to start.
    EXPECT_FALSE(Greeted(AF_INET, "127.0.0.1", m_nPort)) << "listened on IPv4 too";
    EXPECT_TRUE(m_daemon.WaitForStderr("listening on [::1]:" + std::to_string(m_nPort), kDaemonWaitMs))
        << m_daemon.Stderr();
}

TEST_F(CDaemonListenTest, SeveralAddressesShareThePortOrHaveTheirOwn)
{
    // The option is given once as two arguments and once with an equals sign; both spellings must
    // work, and the second must add to the first, not replace it.
    ASSERT_NE(StartDaemon({"--listen", "127.0.0.1", "--listen=[::1]", "--accept-pause-ms", "0"}), 0);
    EXPECT_TRUE(Greeted(AF_INET, "127.0.0.1", m_nPort));
    EXPECT_TRUE(Greeted(AF_INET6, "::1", m_nPort));
    EXPECT_TRUE(m_daemon.WaitForStderr(
        "listening on 127.0.0.1:" + std::to_string(m_nPort) + ", [::1]:" + std::to_string(m_nPort), kDaemonWaitMs))
        << m_daemon.Stderr();
}

TEST_F(CDaemonListenTest, TheFactoryDefaultIsEveryIPv4Address)
{
    ASSERT_NE(StartDaemon({"--accept-pause-ms", "0"}), 0);
    EXPECT_TRUE(Greeted(AF_INET, "127.0.0.1", m_nPort));
    EXPECT_TRUE(m_daemon.WaitForStderr("listening on 0.0.0.0:" + std::to_string(m_nPort), kDaemonWaitMs));
}

TEST_F(CDaemonListenTest, AddressesThatAreNotOnesAreRefused)
{
    const struct {
        const char* pszFault;
        const char* pszAddress;
        const char* pszMessage;
    } cases[] = {
        {"a name resolved", "localhost", "not a numeric IPv4 address or [IPv6]: localhost"},
        {"no closing bracket", "[::1", "no closing ] in [::1"},
        {"a privileged port", "127.0.0.1:80", "not a port in 1025..65535: 80"},
        {"an empty port", "127.0.0.1:", "no port after :"},
        {"a bracketed IPv4 address", "[127.0.0.1]:9000", "not an IPv6 address"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.pszFault);
        // Spawn, not StartDaemon, because this process has to end by itself. Its status is 2, for
        // a wrong command line; mistakes in a configuration file or profile end with 78.
        ASSERT_TRUE(m_daemon.Spawn({"--listen", row.pszAddress}));
        EXPECT_TRUE(ExitedWith(m_daemon.WaitForExit(kDaemonWaitMs), 2)) << m_daemon.FailureText();
        EXPECT_NE(m_daemon.Stderr().find(std::string("--listen: ") + row.pszMessage), std::string::npos)
            << m_daemon.Stderr();
    }
}
