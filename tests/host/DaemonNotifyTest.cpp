// What the daemon tells systemd, read from a notification socket of the test's own.

#include "TempDir.h"
#include "host/daemon/SystemdNotify.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Stands in for systemd's end of the notification socket. Datagrams keep their boundaries, so one
// call of Next() yields one whole notification, in the order sent.
class CNotifySocket {
public:
    explicit CNotifySocket(const std::string& strPath)
    {
        // Non-blocking, so that Next() gives an empty text when nothing was sent, and the
        // comparison fails instead of the test hanging.
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // copy() writes no terminator. The zeroed address and the byte held back at the end
        // provide it.
        strPath.copy(address.sun_path, sizeof address.sun_path - 1);
        m_bBound = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~CNotifySocket() { ::close(m_fd); }
    bool Bound() const { return m_bBound; }

    // The datagram already sent, if any: sd_notify has returned by the time this reads.
    std::string Next()
    {
        char sz[512];
        const ssize_t n = ::recv(m_fd, sz, sizeof sz, 0);
        return n > 0 ? std::string(sz, static_cast<size_t>(n)) : std::string();
    }

private:
    int m_fd = -1;
    bool m_bBound = false;
};

class DaemonNotifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Bound before any notifier exists: a datagram sent to a path nobody has bound would not
        // arrive.
        m_pSocket = std::make_unique<CNotifySocket>(m_dir.Path() + "/notify");
        ASSERT_TRUE(m_pSocket->Bound());
        setenv("NOTIFY_SOCKET", (m_dir.Path() + "/notify").c_str(), 1);
    }
    void TearDown() override
    {
        // The environment belongs to the whole process; a variable left behind would give the next
        // test's notifier a watchdog it did not ask for.
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
        unsetenv("WATCHDOG_PID");
    }

    CTempDir m_dir;
    // Declared after m_dir, so it is destroyed first and the socket is closed before the directory
    // object goes.
    std::unique_ptr<CNotifySocket> m_pSocket;
};

TEST_F(DaemonNotifyTest, ReadyReloadingAndStoppingReachSystemd)
{
    CSystemdNotifier notifier;
    EXPECT_EQ(notifier.KeepAliveIntervalMs(), 0) << "a watchdog without WATCHDOG_USEC";
    notifier.Ready("listening on 0.0.0.0:8370");
    // Both assignments travel in one datagram, separated by a newline.
    EXPECT_EQ(m_pSocket->Next(), "READY=1\nSTATUS=listening on 0.0.0.0:8370");
    notifier.Reloading();
    EXPECT_EQ(m_pSocket->Next(), "RELOADING=1");
    notifier.Stopping();
    EXPECT_EQ(m_pSocket->Next(), "STOPPING=1");
}

TEST_F(DaemonNotifyTest, AStatusCannotAddAssignments)
{
    CSystemdNotifier notifier;
    notifier.Status("peer a\nREADY=1");
    // A newline would start a new assignment in this protocol, so a raw one would let a status
    // text declare the daemon ready. Escaped, it stays part of the status.
    EXPECT_EQ(m_pSocket->Next(), "STATUS=peer a\\x0AREADY=1");
}

TEST_F(DaemonNotifyTest, TheWatchdogIsFedTwicePerInterval)
{
    setenv("WATCHDOG_USEC", "3000000", 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    CSystemdNotifier notifier;
    // WATCHDOG_USEC is in microseconds: 3000000 is 3000 ms, and half of that is 1500. One late
    // keep-alive then still falls within the interval.
    EXPECT_EQ(notifier.KeepAliveIntervalMs(), 1500);
    notifier.SendKeepAlive();
    EXPECT_EQ(m_pSocket->Next(), "WATCHDOG=1");
}

TEST_F(DaemonNotifyTest, AnotherProcesssWatchdogIsNotOurs)
{
    setenv("WATCHDOG_USEC", "3000000", 1);
    // WATCHDOG_PID names the process the watchdog is meant for. Any number but our own must switch
    // keep-alives off, as when the variables were inherited from a parent.
    setenv("WATCHDOG_PID", std::to_string(getpid() + 1).c_str(), 1);
    CSystemdNotifier notifier;
    EXPECT_EQ(notifier.KeepAliveIntervalMs(), 0);
}

} // namespace
