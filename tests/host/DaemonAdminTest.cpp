// The admin endpoint of the real daemon: /status lists each peer with its own address and port
// and its attachments, /metrics counts what happened, /healthz answers without taking the relay's
// accept slot, over TCP or a Unix socket.

#include "DaemonFixture.h"
#include "HttpProbe.h"
#include "support/FreePort.h"

#include "testpeer/PeerMessages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>

namespace {

// The tests start the relay daemon as a child process, make peers do something whose outcome is
// known, and then compare the text of /status, /metrics or /healthz, or the exit status, with it.
// StartWithAdmin reads the endpoint's port from the daemon's output and keeps it for Get, so it
// has to succeed before Get is used. Because the daemon works on its own, a test first waits for a
// sign that an event has been handled, such as a frame reaching a peer or a line in the log, and
// only then asks for the figures.
uint16_t LocalPortOf(const CTestPeer& peer)
{
    sockaddr_in address{};
    socklen_t nLength = sizeof address;
    // getsockname gives the peer's own end of the connection, which is the address and port the
    // relay sees as the remote one. On failure the 0 matches no port in the status, so the
    // caller's search fails.
    if (getsockname(peer.Fd(), reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
        return 0;
    return ntohs(address.sin_port);
}

class CDaemonAdminTest : public CDaemonTest {
protected:
    // Starts the daemon with its admin endpoint on a free loopback port.
    bool StartWithAdmin(std::vector<std::string> args)
    {
        // Port 0 lets the system choose a free port, so the real number has to be read from the
        // daemon's output.
        args.insert(args.end(), {"--admin-listen", "127.0.0.1:0"});
        if (StartDaemon(args) == 0)
            return false;
        std::smatch match;
        m_daemon.WaitForStdout("admin endpoint on port ", kDaemonWaitMs);
        // The match refers to positions inside this string, so the string needs a name and has to
        // live as long as the match is used.
        const std::string strOut = m_daemon.Stdout();
        // The pattern includes the end of the line, so that a number only partly written is not
        // taken for the whole port.
        if (!std::regex_search(strOut, match, std::regex("admin endpoint on port ([0-9]+)\n"))) {
            ADD_FAILURE() << strOut;
            return false;
        }
        m_strAdmin = match[1];
        return true;
    }
    HttpAnswer Get(const std::string& strPath)
    {
        auto answer = HttpGet(m_strAdmin, strPath, kDaemonWaitMs);
        EXPECT_TRUE(answer.has_value()) << strPath;
        // A missing answer is already recorded as a failure. The empty one returned here lets the
        // test run on to its own checks instead of reading an optional without a value.
        return answer.value_or(HttpAnswer{});
    }

    std::string m_strAdmin;
};

} // namespace

TEST_F(CDaemonAdminTest, StatusListsEachPeerWithItsAddressAndAttachments)
{
    ASSERT_TRUE(StartWithAdmin({"--accept-pause-ms", "0"}));
    auto pServer = AdmitServer("S");
    auto pViewer = AdmitViewer("V");
    auto pLone = AdmitViewer("L");
    ASSERT_TRUE(pServer && pViewer && pLone);
    ASSERT_TRUE(pViewer->Send(MakeControl(0, CTL_JOIN, "S", "V")));
    // Once S has been sent the control message, the relay has handled the join. Data sent earlier
    // could find no viewer attached and never reach V.
    ASSERT_TRUE(pServer->ReceiveKind(PK_CONTROL, kDaemonWaitMs).has_value());
    ASSERT_TRUE(pServer->Send(MakeServerData("S", PatternBytes(1000))));
    // With the data received, nothing is still on its way to V, so the byte counts on both sides
    // can be compared exactly.
    ASSERT_TRUE(pViewer->ReceiveKind(PK_SERVER_DATA, kDaemonWaitMs).has_value());

    const HttpAnswer answer = Get("/status");
    EXPECT_EQ(answer.m_nStatus, 200);
    EXPECT_NE(answer.m_strHeaders.find("Content-Type: application/json"), std::string::npos);
    const std::string& strJson = answer.m_strBody;
    // Everything S sent reached the relay, and everything queued for V reached V.
    const std::string strServer = "\"name\": \"S\", \"role\": \"server\", \"address\": \"127.0.0.1\", \"port\": " +
                                  std::to_string(LocalPortOf(*pServer)) +
                                  ", \"viewers\": [\"V\"], \"bytes_in\": " + std::to_string(pServer->BytesSent());
    // Each expected text joins neighbouring fields of one peer, so a port or byte count that
    // belongs to another peer does not satisfy it. The order of the fields is thereby part of what
    // is tested.
    const std::string strViewer = "\"name\": \"V\", \"role\": \"viewer\", \"address\": \"127.0.0.1\", \"port\": " +
                                  std::to_string(LocalPortOf(*pViewer)) +
                                  ", \"servers\": [\"S\"], \"bytes_in\": " + std::to_string(pViewer->BytesSent()) +
                                  ", \"bytes_out\": " + std::to_string(pViewer->BytesReceived());
    EXPECT_NE(strJson.find(strServer), std::string::npos) << strServer << "\n" << strJson;
    EXPECT_NE(strJson.find(strViewer), std::string::npos) << strViewer << "\n" << strJson;
    EXPECT_NE(strJson.find("\"name\": \"L\", \"role\": \"viewer\""), std::string::npos) << strJson;
    // V is attached to S, so the empty list can only be that of L, the viewer that joined nothing.
    EXPECT_NE(strJson.find("\"servers\": [], "), std::string::npos) << strJson;
    EXPECT_NE(strJson.find("\"connected_since\": \"20"), std::string::npos) << strJson;
    EXPECT_NE(strJson.find("\"listener\": {\"listening\": true, \"port\": " + std::to_string(m_nPort)),
              std::string::npos)
        << strJson;
}

TEST_F(CDaemonAdminTest, MetricsCountAdmissionsRefusalsAndFramesByKind)
{
    ASSERT_TRUE(StartWithAdmin({"--accept-pause-ms", "0"}));
    auto pServer = AdmitServer("S");
    auto pViewer = AdmitViewer("V");
    ASSERT_TRUE(pServer && pViewer);
    ASSERT_TRUE(pViewer->Send(MakeControl(0, CTL_JOIN, "S", "V")));
    // The join is confirmed before any data is sent, so that each of the three frames has a viewer
    // to be queued for.
    ASSERT_TRUE(pServer->ReceiveKind(PK_CONTROL, kDaemonWaitMs).has_value());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pServer->Send(MakeServerData("S", PatternBytes(100))));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pViewer->ReceiveKind(PK_SERVER_DATA, kDaemonWaitMs).has_value());
    {
        std::string strError;
        auto pWrong = ConnectAndLogin(kRelayHost, m_nPort, "W", 1, "wrong", kDaemonWaitMs, &strError);
        // If a peer is returned, its end is awaited, so that the refusal has happened before the
        // metrics are read.
        if (pWrong)
            ExpectEnded(*pWrong, "wrong password");
    }

    const HttpAnswer answer = Get("/metrics");
    EXPECT_EQ(answer.m_nStatus, 200);
    EXPECT_NE(answer.m_strHeaders.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    // S, V and the refused W make 3 accepted connections, 3 welcomes and 3 logins, but only 2
    // admissions. Three data frames to one attached viewer give 3 queued; a second viewer would
    // have made it 6. The line break after a count keeps 1 from matching 10.
    for (const std::string strLine : {
             "vexa_relay_peers{role=\"server\"} 1\n",
             "vexa_relay_peers{role=\"viewer\"} 1\n",
             "vexa_relay_connections_accepted_total 3\n",
             "vexa_relay_peers_admitted_total 2\n",
             "vexa_relay_connections_refused_total{reason=\"wrong_password\"} 1\n",
             "vexa_relay_frames_received_total{kind=\"server_data\"} 3\n",
             "vexa_relay_frames_queued_total{kind=\"server_data\"} 3\n",
             "vexa_relay_frames_received_total{kind=\"login\"} 3\n",
             "vexa_relay_frames_queued_total{kind=\"welcome\"} 3\n",
             "vexa_relay_frames_queued_total{kind=\"server_list\"} 1\n",
             "vexa_relay_frames_received_total{kind=\"control\"} 1\n",
             "vexa_relay_listening 1\n",
             "vexa_relay_build_info{version=\"",
         })
        EXPECT_NE(answer.m_strBody.find(strLine), std::string::npos) << strLine << answer.m_strBody;
}

// With the factory pacing one accept pauses accepting for 10 s. A probe of the admin endpoint is
// no accept: a peer connecting right after any number of them is greeted at once.
TEST_F(CDaemonAdminTest, HealthChecksDoNotTakeTheAcceptSlot)
{
    // No pause option is given here, unlike in the other tests, so the factory pause stays in
    // force.
    ASSERT_TRUE(StartWithAdmin({}));
    for (int i = 0; i < 5; ++i) {
        const HttpAnswer answer = Get("/healthz");
        EXPECT_EQ(answer.m_nStatus, 200);
        EXPECT_EQ(answer.m_strBody, "ok\n");
    }
    EXPECT_NE(Get("/status").m_strBody.find("\"state\": \"accepting\""), std::string::npos);

    // The peer stays connected without logging in for the rest of the test. Closing it would let
    // accepting resume and the paused state below would be gone.
    CTestPeer peer;
    ASSERT_TRUE(peer.Connect(kRelayHost, m_nPort, kDaemonWaitMs));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.ReadWelcome(kDaemonWaitMs).has_value());
    // Five seconds is half the pause, so a greeting held back by a pause that the probes had
    // started would come too late.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // The peer's accept did pause accepting, and the status says why and until when.
    const std::string strStatus = Get("/status").m_strBody;
    EXPECT_NE(strStatus.find("\"state\": \"paused\", \"paused_why\": \"accept pause\", \"paused_until\": \"20"),
              std::string::npos)
        << strStatus;
    EXPECT_NE(strStatus.find("\"pending_connections\": 1"), std::string::npos) << strStatus;
    // A pause is normal pacing, not ill health, so the health check still answers 200.
    EXPECT_EQ(Get("/healthz").m_nStatus, 200);
    EXPECT_EQ(Get("/nothing").m_nStatus, 404);
}

TEST_F(CDaemonAdminTest, ServesOnAUnixSocket)
{
    const std::string strSocket = m_dir.File("admin.sock");
    // Started directly, because StartWithAdmin adds a TCP address and looks for a port number in
    // the output.
    ASSERT_NE(StartDaemon({"--admin-listen", "unix:" + strSocket}), 0);
    EXPECT_TRUE(m_daemon.WaitForStdout("admin endpoint on unix:" + strSocket, kDaemonWaitMs));
    auto answer = HttpGet("unix:" + strSocket, "/healthz", kDaemonWaitMs);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->m_nStatus, 200);
}

// An address of another host cannot be bound: that is a failure to listen (1), which a restart may
// mend, unlike a mistake in how the address is written.
TEST_F(CDaemonAdminTest, AnAdminAddressThatCannotBeUsedStopsTheStart)
{
    ASSERT_TRUE(m_daemon.Spawn({"--password-file", PasswordFile(kRelayPassword), "--port",
                                std::to_string(FindFreePort()), "--admin-listen", "192.0.2.1:0"}));
    EXPECT_TRUE(ExitedWith(m_daemon.WaitForExit(kDaemonWaitMs), 1)) << m_daemon.FailureText();
    EXPECT_NE(m_daemon.Stderr().find("cannot serve the admin endpoint on 192.0.2.1:0"), std::string::npos)
        << m_daemon.Stderr();
}

// A malformed address is the mistake of the source that gave it: 2 on the command line, 78 from the
// environment or the file; with 1 systemd would restart it in a loop.
TEST_F(CDaemonAdminTest, AMalformedAdminAddressIsAMistakeOfItsSource)
{
    // A null pszVariable leaves the environment alone. nStatus is what tells the sources apart,
    // since the message on stderr is the same for all of them.
    struct Row {
        const char* pszFault;
        std::vector<std::string> args;
        const char* pszVariable;
        int nStatus;
    };
    ASSERT_TRUE(WriteTextFile(m_dir.File("admin.conf"), "admin-listen = localhost\n"));
    // 70000 is above 65535, the highest port there is, and the bracket in "[::1:9000" is never
    // closed.
    const Row rows[] = {
        {"no port on the command line", {"--admin-listen", "127.0.0.1"}, nullptr, 2},
        {"a port out of range", {"--admin-listen", "127.0.0.1:70000"}, nullptr, 2},
        {"an address that is none", {"--admin-listen", "[::1:9000"}, nullptr, 2},
        {"no port in the environment", {}, "127.0.0.1", 78},
        {"no port in the file", {"--config", "admin.conf"}, nullptr, 78},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        // The daemon inherits this process's environment, so the variable has to be set before
        // Spawn.
        if (row.pszVariable)
            setenv("VEXA_RELAYD_ADMIN_LISTEN", row.pszVariable, 1);
        // The password file and the port are valid, so the admin address is the only mistake that
        // can stop the start.
        std::vector<std::string> args = {"--password-file", PasswordFile(kRelayPassword), "--port",
                                         std::to_string(FindFreePort())};
        args.insert(args.end(), row.args.begin(), row.args.end());
        ASSERT_TRUE(m_daemon.Spawn(args));
        const auto nStatus = m_daemon.WaitForExit(kDaemonWaitMs);
        // Removed as soon as the daemon has ended, or the next row would inherit it and no longer
        // test its own source alone.
        unsetenv("VEXA_RELAYD_ADMIN_LISTEN");
        EXPECT_TRUE(ExitedWith(nStatus, row.nStatus)) << m_daemon.FailureText();
        EXPECT_NE(m_daemon.Stderr().find("admin-listen: not ADDR:PORT or unix:PATH"), std::string::npos)
            << m_daemon.Stderr();
        // The mistake has to be found before the relay opens its port, so that no peer gets
        // through to a daemon about to exit.
        EXPECT_EQ(m_daemon.Stdout().find("listening"), std::string::npos) << m_daemon.Stdout();
    }
}

// A peer the relay ends for a fault is counted by the fault.
TEST_F(CDaemonAdminTest, MetricsCountConnectionsEndedForAFault)
{
    ASSERT_TRUE(StartWithAdmin({"--accept-pause-ms", "0", "--io-timeout-ms", "300"}));
    auto pStuck = AdmitServer("stuck");
    ASSERT_NE(pStuck, nullptr);
    // These two bytes begin a frame that is never finished, so the I/O timeout of 300 ms ends the
    // connection.
    const uint8_t half[] = {100, 0};
    ASSERT_TRUE(pStuck->SendRaw(half));
    ExpectEnded(*pStuck, "half a frame");
    // Waiting for the removal makes sure that the fault and the departure are counted before the
    // metrics are read.
    ASSERT_TRUE(m_daemon.WaitForStdout("server removed: stuck", kDaemonWaitMs));
    const std::string strMetrics = Get("/metrics").m_strBody;
    EXPECT_NE(strMetrics.find("vexa_relay_connections_ended_total{reason=\"io_timeout\"} 1\n"), std::string::npos)
        << strMetrics;
    EXPECT_NE(strMetrics.find("vexa_relay_departures_total 1\n"), std::string::npos) << strMetrics;
    EXPECT_NE(strMetrics.find("vexa_relay_peers{role=\"server\"} 0\n"), std::string::npos) << strMetrics;
}

// A profile that cannot be replaced (here a folder stands where the file was) is said in the log,
// counted and shown while it lasts, and the records are written once the file can take them.
TEST_F(CDaemonAdminTest, PresenceRecordsTheProfileRefusesAreShownAndWrittenLater)
{
    ASSERT_TRUE(StartWithAdmin({"--accept-pause-ms", "0"}));
    // On Linux a file cannot be renamed over a folder; the attempt fails with "Is a directory",
    // the reason expected in the log below. Unlike taking away write permission, this also works
    // when the tests run as root.
    std::remove(ProfilePath().c_str());
    ASSERT_EQ(mkdir(ProfilePath().c_str(), 0700), 0);
    auto pServer = AdmitServer("S1");
    ASSERT_NE(pServer, nullptr);
    EXPECT_TRUE(m_daemon.WaitForStderr("error: cannot write the presence records to ./vexa-relayd.INI: Is a directory",
                                       kDaemonWaitMs))
        << m_daemon.Stderr();
    const std::string strMetrics = Get("/metrics").m_strBody;
    EXPECT_NE(strMetrics.find("vexa_relay_presence_records_failing 1"), std::string::npos) << strMetrics;
    // How many writes have failed by now depends on timing, so only a count of zero is ruled out.
    EXPECT_EQ(strMetrics.find("vexa_relay_presence_write_failures_total 0"), std::string::npos) << strMetrics;
    const std::string strStatus = Get("/status").m_strBody;
    EXPECT_NE(strStatus.find("\"presence\": {\"failing\": true"), std::string::npos) << strStatus;

    ASSERT_EQ(rmdir(ProfilePath().c_str()), 0);
    // No peer comes or goes after the folder is removed, so the record can appear only if the
    // daemon tries the write again by itself.
    EXPECT_TRUE(WaitForSection(kRelayHost, std::vector<std::string>{"Server Name=S1"})) << Profile();
    EXPECT_TRUE(m_daemon.WaitForStderr("match the table again", kDaemonWaitMs)) << m_daemon.Stderr();
    // Read after the log has reported the recovery, as the gauge could still show 1 before that.
    EXPECT_NE(Get("/metrics").m_strBody.find("vexa_relay_presence_records_failing 0"), std::string::npos);
}
