// The outside forms of the relay's state: JSON that stays valid whatever a peer calls itself, the
// Prometheus text format, and the kind of a frame read from its first enciphered byte.

#include "host/admin/RelayStatus.h"
#include "host/admin/TrafficLink.h"
#include "wire/Codec.h"
#include "wire/Packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A peer chooses its own name, so it may hold any byte; the string built from it must still parse
// as JSON and stay within ASCII.
TEST(RelayStatusTest, NamesAreAlwaysValidAsciiJsonStrings)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nfeed\ttab", "\"line\\u000afeed\\u0009tab\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x7f", "\"\\u007f\""},
        {"caf\xe9", "\"caf\\u00e9\""}, // one byte of a code page, not broken UTF-8
        {"</script>", "\"</script>\""},
    };
    for (const auto& [strName, strJson] : cases)
        EXPECT_EQ(JsonString(strName), strJson) << strJson;
}

// Compares fragments of the JSON rather than the whole text, so key order and spacing inside each
// fragment are fixed, while fields added elsewhere do not break the test.
TEST(RelayStatusTest, StatusListsEachPeerWithItsPartners)
{
    RelayStatus status;
    // Listening but not accepting is what gives the state "paused". The pause ends one second
    // after the epoch, which makes the expected time 1970-01-01T00:00:01.000Z.
    status.m_listener = {true, 8370, false, "accept pause",
                         std::chrono::system_clock::time_point(std::chrono::seconds(1))};
    PeerStatus server;
    server.m_nConnection = 7;
    // The quote in this name must be escaped in both places where it appears: the server's own
    // entry and the viewer's list of servers.
    server.m_strName = "S\"1";
    server.m_bServer = true;
    server.m_strAddress = "192.0.2.1";
    server.m_nPort = 40000;
    server.m_partners = {"V1", "V2"};
    server.m_nBytesIn = 123;
    server.m_bHeldBack = true;
    server.m_nHeldBackMs = 1500;
    PeerStatus viewer;
    viewer.m_nConnection = 8;
    viewer.m_strName = "V1";
    viewer.m_partners = {"S\"1"};
    status.m_peers = {server, viewer};
    // The last value is held-back time in nanoseconds, so 2500000000 appears as 2500 milliseconds.
    status.m_rates = {1000000, 250000, 5000000, 1, 2500000000};
    const std::string strJson = StatusJson(status);
    EXPECT_NE(strJson.find("\"rate_limits\": {\"peer_rate\": 1000000, \"peer_burst\": 250000, \"total_rate\": 5000000, "
                           "\"held_back_now\": 1, \"held_back_ms\": 2500}"),
              std::string::npos)
        << strJson;
    // The time of a single peer is already in milliseconds and is printed as it is, 1500.
    EXPECT_NE(strJson.find("\"queued_bytes\": 0, \"held_back\": true, \"held_back_ms\": 1500"), std::string::npos)
        << strJson;
    EXPECT_NE(strJson.find("\"queued_bytes\": 0, \"held_back\": false, \"held_back_ms\": 0"), std::string::npos)
        << strJson;
    EXPECT_NE(strJson.find("\"listener\": {\"listening\": true, \"port\": 8370, \"state\": \"paused\", "
                           "\"paused_why\": \"accept pause\", \"paused_until\": \"1970-01-01T00:00:01.000Z\"}"),
              std::string::npos)
        << strJson;
    EXPECT_NE(
        strJson.find("{\"connection\": 7, \"name\": \"S\\\"1\", \"role\": \"server\", \"address\": \"192.0.2.1\", "
                     "\"port\": 40000, \"viewers\": [\"V1\", \"V2\"], \"bytes_in\": 123"),
        std::string::npos)
        << strJson;
    // The partner list is called "servers" for a viewer and "viewers" for a server. The viewer was
    // given no address, so the empty defaults are printed instead of being left out.
    EXPECT_NE(strJson.find("\"role\": \"viewer\", \"address\": \"\", \"port\": 0, \"servers\": [\"S\\\"1\"]"),
              std::string::npos)
        << strJson;
}

// Fills each source with small distinct values and looks for whole lines, line end included, so
// that a value such as 3 cannot match the start of 30.
TEST(RelayStatusTest, MetricsAreInTheTextFormat)
{
    RelayStatus status;
    status.m_listener.m_bListening = true;
    status.m_listener.m_bAccepting = true;
    PeerStatus server;
    server.m_bServer = true;
    // A default PeerStatus counts as a viewer, so these three peers make one server and two
    // viewers.
    status.m_peers = {server, PeerStatus{}, PeerStatus{}};
    status.m_nPending = 2;
    // Here 1500000 nanoseconds of held-back time become 0.001500 seconds, the metric's unit. The
    // zero total rate is printed too, not dropped.
    status.m_rates = {1000000, 1000000, 0, 3, 1500000};
    RelayCounters core;
    RelayCounters::Bump(core.m_refused[static_cast<int>(RefusalReason::WrongPassword)], 3);
    TrafficCounters traffic;
    // Frames are counted in one slot per packet kind, and slot 0 collects those of no known kind,
    // shown as "other".
    Bump(traffic.m_framesIn[PK_SERVER_DATA], 5);
    Bump(traffic.m_framesIn[0], 1);
    CAcceptPolicy policy;
    // The sources are held by pointer, so the objects must outlive the struct, and MetricsText
    // sees their values as they are when it is called.
    MetricsSources sources{&status, &core, &traffic, &policy, "1.2.3"};
    const std::string strText = MetricsText(sources);
    // The deny_list line expects 0: a reason that has not occurred is still listed, so its series
    // exists from the start.
    for (const char* pszLine : {
             "# TYPE vexa_relay_peers gauge\n",
             "vexa_relay_peers{role=\"server\"} 1\n",
             "vexa_relay_peers{role=\"viewer\"} 2\n",
             "vexa_relay_pending_connections 2\n",
             "vexa_relay_build_info{version=\"1.2.3\"} 1\n",
             "# TYPE vexa_relay_connections_refused_total counter\n",
             "vexa_relay_connections_refused_total{reason=\"wrong_password\"} 3\n",
             "vexa_relay_connections_refused_total{reason=\"deny_list\"} 0\n",
             "vexa_relay_frames_received_total{kind=\"server_data\"} 5\n",
             "vexa_relay_frames_received_total{kind=\"other\"} 1\n",
             "vexa_relay_accepting 1\n",
             "vexa_relay_peer_rate_limit_bytes 1000000\n",
             "vexa_relay_peer_burst_bytes 1000000\n",
             "vexa_relay_total_rate_limit_bytes 0\n",
             "vexa_relay_connections_held_back 3\n",
             "# TYPE vexa_relay_held_back_seconds_total counter\n",
             "vexa_relay_held_back_seconds_total 0.001500\n",
         })
        EXPECT_NE(strText.find(pszLine), std::string::npos) << pszLine;
    // Every line is a comment or "name{labels} value".
    size_t nStart = 0;
    // Walks the text line by line. The assertion on the line end also catches a last line without
    // one, and stops the loop before nEnd is used as a position.
    while (nStart < strText.size()) {
        const size_t nEnd = strText.find('\n', nStart);
        ASSERT_NE(nEnd, std::string::npos);
        const std::string strLine = strText.substr(nStart, nEnd - nStart);
        EXPECT_TRUE(strLine.rfind("# HELP ", 0) == 0 || strLine.rfind("# TYPE ", 0) == 0 ||
                    (strLine.rfind("vexa_relay_", 0) == 0 && strLine.find(' ') != std::string::npos))
            << strLine;
        nStart = nEnd + 1;
    }
}

// The frames are really encoded, so the test breaks if the encoding changes the first byte in a
// way that the lookup does not follow.
TEST(RelayStatusTest, AFramesKindIsReadFromItsFirstByte)
{
    EXPECT_EQ(KindSlotOf(EncodeFrame(CPacket(std::vector<std::string>{"S"}))), PK_SERVER_LIST);
    EXPECT_EQ(KindSlotOf(EncodeFrame(CPacket(uint32_t{1}, uint32_t{2}))), PK_WELCOME);
    // A null frame and one whose first byte matches no kind both fall into slot 0, so a caller can
    // count either without checking first.
    EXPECT_EQ(KindSlotOf(nullptr), 0);
    EXPECT_EQ(KindSlotOf(std::make_shared<const Frame>(8, 0)), 0);
    EXPECT_STREQ(KindSlotName(PK_SERVER_BUFFERS), "server_buffers");
    EXPECT_STREQ(KindSlotName(0), "other");
}

// The reason is derived from the error text alone, so a change of wording at the place that
// reports it would change the classification. "I/O timeout" and "Connection timed out" look alike
// but are different ends. Text that matches nothing specific, such as "Bad file descriptor",
// becomes SocketError.
TEST(RelayStatusTest, EndReasonsAreNamedByWhatTheSocketsReport)
{
    EXPECT_EQ(ClassifyEnd("output queue over limit"), EndReason::QueueOverLimit);
    EXPECT_EQ(ClassifyEnd("I/O timeout"), EndReason::IoTimeout);
    EXPECT_EQ(ClassifyEnd("frame over size limit"), EndReason::FrameTooLarge);
    EXPECT_EQ(ClassifyEnd("Connection timed out"), EndReason::KeepaliveTimeout);
    EXPECT_EQ(ClassifyEnd("Connection reset by peer"), EndReason::PeerReset);
    EXPECT_EQ(ClassifyEnd("Bad file descriptor"), EndReason::SocketError);
}

// Renders the same status twice, first without and then with its cluster part. The first pass
// makes sure that a relay running alone shows none of the cluster's keys or series.
TEST(RelayStatusTest, AClusterNodeShowsItsPlaceAndARelayOfItsOwnNothingOfIt)
{
    RelayStatus status;
    status.m_listener.m_bListening = true;
    PeerStatus viewer;
    viewer.m_strName = "v";
    status.m_peers = {viewer};
    RelayCounters core;
    TrafficCounters traffic;
    // No accept policy is given here, so the metrics must also come out when that pointer is null.
    MetricsSources sources{&status, &core, &traffic, nullptr, "1.2.3"};
    const std::string strAlone = StatusJson(status);
    const std::string strAloneMetrics = MetricsText(sources);
    for (const char* pszPart : {"\"cluster\"", "\"node\""})
        EXPECT_EQ(strAlone.find(pszPart), std::string::npos) << strAlone;
    for (const char* pszPart : {"vexa_cluster_", "claim_unavailable"})
        EXPECT_EQ(strAloneMetrics.find(pszPart), std::string::npos) << strAloneMetrics;

    ClusterStatus cluster;
    cluster.m_strNode = "a";
    cluster.m_strNatsState = "connected";
    cluster.m_bCanAdmit = true;
    // Of the two members only node a is alive, and it is also this node, so the members gauge is
    // expected to be 1 and not 2.
    cluster.m_members = {{"a", "127.0.0.1:7000", true, true}, {"b", "127.0.0.1:7001", false, false}};
    ClusterLinkStatus link;
    link.m_strNode = "b";
    link.m_bUp = true;
    link.m_nBytesOut = 4096;
    link.m_nReconnects = 2;
    cluster.m_links = {link};
    // This peer is connected to node b. It is listed with its node and order, apart from the local
    // peers, and its quoted name must be escaped as well.
    cluster.m_remotePeers = {{"S\"x", true, "b", 7}};
    cluster.m_latencyBoundsMs = {1, 10};
    // Two bounds need three counts, the last for claims slower than 10 ms. The metric adds them up
    // as it goes: 3 up to 0.001 s, 3 + 1 = 4 up to 0.010 s, and 4 + 1 = 5 for +Inf, which has to
    // equal the total count set below.
    cluster.m_claimLatency = {3, 1, 1};
    cluster.m_nClaimLatencyCount = 5;
    cluster.m_nClaimsGranted = 4;
    // The sources point at this status, so the second MetricsText call picks up the cluster
    // without being set up again.
    status.m_cluster = cluster;
    const std::string strJson = StatusJson(status);
    // The local viewer now carries "node": "a", taken from the cluster's own node name, since its
    // PeerStatus was not changed.
    for (const char* pszPart :
         {"\"name\": \"v\", \"role\": \"viewer\", \"address\": \"\", \"port\": 0, \"node\": \"a\"",
          "\"nats\": \"connected\", \"can_admit\": true",
          "{\"node\": \"b\", \"link_address\": \"127.0.0.1:7001\", \"alive\": false, \"self\": false}",
          "\"up\": true, \"bytes_in\": 0, \"bytes_out\": 4096", "\"reconnects\": 2",
          "{\"name\": \"S\\\"x\", \"role\": \"server\", \"node\": \"b\", \"order\": 7}"}) {
        SCOPED_TRACE(pszPart);
        EXPECT_NE(strJson.find(pszPart), std::string::npos) << strJson;
    }
    const std::string strMetrics = MetricsText(sources);
    // The claim_unavailable reason is listed with 0 once there is a cluster; the first pass
    // checked that it is absent without one.
    for (const char* pszLine :
         {"vexa_cluster_can_admit 1\n", "vexa_cluster_members 1\n", "vexa_cluster_claims_total{result=\"granted\"} 4\n",
          "vexa_cluster_claim_latency_seconds_bucket{le=\"0.001\"} 3\n",
          "vexa_cluster_claim_latency_seconds_bucket{le=\"0.010\"} 4\n",
          "vexa_cluster_claim_latency_seconds_bucket{le=\"+Inf\"} 5\n", "vexa_cluster_claim_latency_seconds_count 5\n",
          "vexa_cluster_link_up{node=\"b\"} 1\n", "vexa_cluster_link_sent_bytes_total{node=\"b\"} 4096\n",
          "vexa_relay_connections_refused_total{reason=\"claim_unavailable\"} 0\n"}) {
        SCOPED_TRACE(pszLine);
        EXPECT_NE(strMetrics.find(pszLine), std::string::npos) << strMetrics;
    }
}

} // namespace
