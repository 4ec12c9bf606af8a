// The admin endpoint of the real daemon held by hostile or careless clients: clients that trickle
// their requests do not keep a health check out, and a second daemon given the same socket path
// leaves the first one's endpoint alone.

#include "DaemonFixture.h"
#include "HttpProbe.h"
#include "support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Clients that each send a request line as soon as they are connected, then one header line every
// half second, and reconnect whenever the relay closes them: each would hold a place for as long
// as the relay lets it.
class CSlowClients {
public:
    CSlowClients(uint16_t nPort, size_t nClients) : m_nPort(nPort), m_clients(nClients)
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~CSlowClients()
    {
        m_bStop.store(true);
        m_thread.join();
        for (Client& client : m_clients)
            Close(client);
    }
    size_t Connections() const { return m_nConnections.load(); }

private:
    struct Client {
        int m_nFd = -1;
        Clock::time_point m_next;
        bool m_bStarted = false;
    };
    void Close(Client& client)
    {
        if (client.m_nFd >= 0)
            ::close(client.m_nFd);
        client = Client{};
    }
    void Open(Client& client)
    {
        client.m_nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_nPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(client.m_nFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        client.m_next = Clock::now();
        ++m_nConnections;
    }
    void Run()
    {
        while (!m_bStop.load()) {
            std::vector<pollfd> waiting;
            for (Client& client : m_clients) {
                if (client.m_nFd < 0)
                    Open(client);
                // Writable once connected: the request line goes out then.
                waiting.push_back({client.m_nFd, static_cast<short>(client.m_bStarted ? POLLIN : POLLIN | POLLOUT), 0});
            }
            ::poll(waiting.data(), waiting.size(), 50);
            const Clock::time_point now = Clock::now();
            for (size_t i = 0; i < m_clients.size(); ++i) {
                Client& client = m_clients[i];
                if (!client.m_bStarted && (waiting[i].revents & POLLOUT) == 0)
                    continue; // not connected yet
                char buffer[512];
                const ssize_t nRead = ::recv(client.m_nFd, buffer, sizeof buffer, 0);
                if (nRead == 0 || (nRead < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS &&
                                   errno != ENOTCONN)) {
                    Close(client); // answered or shed: straight back in
                    continue;
                }
                if (now < client.m_next)
                    continue;
                const std::string strLine = client.m_bStarted ? "X-Slow: 1\r\n" : "GET /status HTTP/1.1\r\n";
                if (::send(client.m_nFd, strLine.data(), strLine.size(), MSG_NOSIGNAL) > 0)
                    client.m_bStarted = true;
                client.m_next = now + std::chrono::milliseconds(500);
            }
        }
    }

    uint16_t m_nPort;
    std::vector<Client> m_clients;
    std::atomic<bool> m_bStop{false};
    std::atomic<size_t> m_nConnections{0};
    std::thread m_thread;
};

} // namespace

// Forty clients against sixteen places: a load balancer's health check must still be answered,
// or it would take a healthy relay out of service.
TEST_F(CDaemonTest, ClientsTricklingTheirRequestsDoNotKeepAHealthCheckOut)
{
    ASSERT_NE(StartDaemon({"--admin-listen", "127.0.0.1:0"}), 0);
    ASSERT_TRUE(m_daemon.WaitForStdout("admin endpoint on port ", kDaemonWaitMs));
    std::smatch match;
    const std::string strOut = m_daemon.Stdout();
    ASSERT_TRUE(std::regex_search(strOut, match, std::regex("admin endpoint on port ([0-9]+)\n"))) << strOut;
    const std::string strAdmin = match[1];

    CSlowClients slow(static_cast<uint16_t>(std::stoi(strAdmin)), 40);
    // Until the slow clients have been through their first head deadline and come back.
    const Clock::time_point cycled = Clock::now() + std::chrono::milliseconds(2 * kDaemonWaitMs);
    while (slow.Connections() < 60 && Clock::now() < cycled)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    constexpr int kTries = 20;
    int nAnswered = 0;
    for (int nTry = 0; nTry < kTries; ++nTry) {
        const auto answer = HttpGet(strAdmin, "/healthz", kDaemonWaitMs);
        nAnswered += answer && answer->m_nStatus == 200 ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // spread over the clients' cycles
    }
    // All but a few: a probe whose request is slow to follow its connection (a loaded machine) may
    // be pushed out by the churn before it speaks; before the head deadline and the shedding, two
    // of twenty at most were answered.
    EXPECT_GE(nAnswered, kTries - 4) << slow.Connections() << " slow connections";
}

TEST_F(CDaemonTest, ASecondDaemonOnTheSameAdminSocketLeavesTheFirstOneItsEndpoint)
{
    const std::string strSocket = m_dir.File("admin.sock");
    ASSERT_NE(StartDaemon({"--admin-listen", "unix:" + strSocket}), 0);
    ASSERT_TRUE(m_daemon.WaitForStdout("admin endpoint on unix:", kDaemonWaitMs)) << m_daemon.Stdout();

    CTempDir otherDir; // a profile of its own: the same one would stop it before the endpoint
    CDaemonProcess second(otherDir.Path());
    ASSERT_TRUE(second.Spawn({"--password-file", PasswordFile(kRelayPassword), "--port", std::to_string(FindFreePort()),
                              "--admin-listen", "unix:" + strSocket}));
    EXPECT_TRUE(ExitedWith(second.WaitForExit(kDaemonWaitMs), 1)) << second.FailureText();
    EXPECT_NE(second.Stderr().find("cannot serve the admin endpoint on unix:" + strSocket +
                                   ": another process serves " + strSocket),
              std::string::npos)
        << second.Stderr();

    const auto answer = HttpGet("unix:" + strSocket, "/healthz", kDaemonWaitMs);
    ASSERT_TRUE(answer.has_value()) << "the first daemon's endpoint is gone";
    EXPECT_EQ(answer->m_nStatus, 200);
}
