// Accepting, greeting and logging in.

#include "RelayHarness.h"

#include <functional>
#include <string>

// Adds nothing to the harness; a type of its own gives these tests their suite name.
class CAdmissionTest : public CRelayTest {};

// One accept leaves the listener paused with two timers running: 10000 until accepting may resume,
// and 5000 for this connection to log in.
TEST_F(CAdmissionTest, AcceptPausesGreetsAndStartsBothTimers)
{
    // The counter starts at the number the first greeting carries. This one does not fit in 32
    // bits.
    m_connections = CConnectionCounter(20241221090507);
    const ConnectionKey nKey = Connect();

    EXPECT_FALSE(m_listener.m_bAccepting);
    EXPECT_EQ(m_timers.Interval(CRelayCore::kAcceptTimer), 10000);
    EXPECT_EQ(m_timers.Interval(Deadline(nKey)), 5000);
    EXPECT_EQ(m_pCore->PendingCount(), 1u);
    const std::vector<CPacket> sent = Sent(nKey);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].m_nKind, PK_WELCOME);
    EXPECT_EQ(sent[0].m_nConnection, 20241221090507u);
    // Next() reads the coming number without using it up: the 20241221090508 seen here is still
    // the one in the second greeting below.
    EXPECT_EQ(m_connections.Next(), 20241221090508);

    Fire(CRelayCore::kAcceptTimer);
    const ConnectionKey nNext = Connect();
    EXPECT_GT(nNext, nKey) << "keys must follow accept order";
    EXPECT_EQ(Sent(nNext).at(0).m_nConnection, 20241221090508u);
}

TEST_F(CAdmissionTest, GreetingCarriesAllSixtyFourBits)
{
    // Cut to 32 bits, this number would arrive as 2.
    m_connections = CConnectionCounter(0x1'0000'0002);
    const ConnectionKey nKey = Connect();
    EXPECT_EQ(Sent(nKey).at(0).m_nConnection, 0x1'0000'0002u);
}

// A failed accept pauses the listener just like a good one, but leaves one timer instead of two,
// as there is no connection to put a deadline on.
TEST_F(CAdmissionTest, FailedAcceptGreetsNobodyAndWaitsForTheAcceptTimer)
{
    m_listener.m_bFailNextAccept = true;
    // Read before the attempt, so that the same value afterwards shows that a failed accept uses
    // up no number.
    const int64_t nCounter = m_connections.Next();
    m_pCore->OnAcceptReady();

    EXPECT_EQ(m_connections.Next(), nCounter);
    EXPECT_EQ(m_pCore->PendingCount(), 0u);
    EXPECT_FALSE(m_listener.m_bAccepting);
    EXPECT_EQ(m_timers.m_running.size(), 1u) << "only the accept timer runs";
    Fire(CRelayCore::kAcceptTimer);
    EXPECT_TRUE(m_listener.m_bAccepting);
}

// A good login moves the connection from the pending ones into the table and stops its deadline.
// Resuming is left to the accept timer.
TEST_F(CAdmissionTest, ServerLoginEntersTableProfileAndServerListAndGetsNothing)
{
    const ConnectionKey nKey = Connect("10.0.0.1");
    // Drops the greeting, so that the empty list checked below speaks for the login alone.
    Link(nKey).m_sent.clear();
    Deliver(nKey, LoginPacket("S", kServer));

    ASSERT_TRUE(InTable(nKey));
    EXPECT_EQ(Peer(nKey).m_strName, "S");
    EXPECT_EQ(Peer(nKey).m_strAddress, "10.0.0.1");
    EXPECT_EQ(Peer(nKey).m_nRole, 0);
    EXPECT_TRUE(Peer(nKey).m_viewers.empty());
    EXPECT_EQ(m_pCore->PendingCount(), 0u);
    EXPECT_FALSE(m_timers.IsSet(Deadline(nKey)));
    EXPECT_EQ(m_presence.m_sections["10.0.0.1"]["Server Name"], "S");
    EXPECT_EQ(m_console.m_lines, std::vector<std::string>{"S"});
    EXPECT_EQ(m_console.m_nShowSettings, 1);
    EXPECT_EQ(m_console.m_nShownPort, kTestPort);
    EXPECT_EQ(m_console.m_strShownPassword, kTestPassword);
    EXPECT_TRUE(Link(nKey).m_sent.empty());
    EXPECT_EQ(Link(nKey).m_nMaxFrameBytes, kDefaultMaxFrameBytes) << "frame limit not raised after login";
    EXPECT_FALSE(m_listener.m_bAccepting) << "a login must not resume accepting";
    EXPECT_TRUE(Logged("admitted server \"S\""));
}

// The list is sent even when it has no names in it, and it follows the order of admission: b, a, c
// stays b, a, c.
TEST_F(CAdmissionTest, ViewerGetsTheServersInTableOrder)
{
    struct Row {
        const char* pszFault;
        std::vector<std::pair<std::string, int>> before;
        std::vector<std::string> names;
    };
    const Row rows[] = {
        {"list missing when no server is connected", {}, {}},
        {"viewers listed as servers", {{"zed", kServer}, {"v1", kViewer}, {"Abe", kServer}}, {"zed", "Abe"}},
        {"list sorted instead of table order", {{"b", kServer}, {"a", kServer}, {"c", kServer}}, {"b", "a", "c"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        Reset();
        for (const auto& [strName, nRole] : row.before)
            Admit(strName, nRole);
        const ConnectionKey nViewer = Connect();
        Link(nViewer).m_sent.clear();
        // Taken after the earlier peers were admitted, since each server among them added a line
        // of its own.
        const size_t nLines = m_console.m_lines.size();
        Deliver(nViewer, LoginPacket("V", kViewer));

        const std::vector<CPacket> sent = Sent(nViewer);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].m_nKind, PK_SERVER_LIST);
        EXPECT_EQ(sent[0].m_names, row.names);
        EXPECT_EQ(m_console.m_lines.size(), nLines) << "a viewer is not a server line";
        EXPECT_EQ(m_presence.m_sections["127.0.0.1"]["Viewer Name"], "V");
    }
}

// Each row admits the peers in before, then tries one login against them. A refused one must leave
// the table, the profile and the console exactly as they were; the rows marked true show where the
// refusals stop.
TEST_F(CAdmissionTest, RefusalsEndTheConnectionAndChangeNothing)
{
    struct Row {
        const char* pszFault;
        std::vector<std::pair<std::string, int>> before;
        std::string strName;
        int32_t nRole;
        std::string strDigest;
        bool bAdmitted;
    };
    const std::string strGood = DigestHex(kTestPassword);
    // The same digest in capitals: digests are compared character by character, not by the value
    // they spell.
    std::string strUpper = strGood;
    for (char& c : strUpper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The name rule differs by role: a server needs a name that no peer has, a viewer one that no
    // other viewer has. So PC the server does not stop PC the viewer, while S the viewer stops S
    // the server. An empty name becomes Anonymous before that check, so it clashes like any other
    // name. Role -5 counts as a viewer, which is why it gets in beside the server PC; taken for a
    // server it would be refused.
    const Row rows[] = {
        {"wrong password accepted", {}, "S", kServer, DigestHex("guess"), false},
        {"upper-case digest accepted", {}, "S", kServer, strUpper, false},
        {"empty digest accepted", {}, "S", kServer, "", false},
        {"plain password accepted as digest", {}, "S", kServer, kTestPassword, false},
        {"digest prefix accepted", {}, "S", kServer, strGood.substr(0, 31), false},
        {"viewer name taken twice", {{"ann", kViewer}}, "ann", kViewer, strGood, false},
        {"server name taken by a server", {{"S", kServer}}, "S", kServer, strGood, false},
        {"server name taken by a viewer", {{"S", kViewer}}, "S", kServer, strGood, false},
        {"viewer refused the name of a server", {{"PC", kServer}}, "PC", kViewer, strGood, true},
        {"names that differ in case taken as equal", {{"Anna", kServer}}, "anna", kServer, strGood, true},
        {"second anonymous viewer admitted", {{"Anonymous", kViewer}}, "", kViewer, strGood, false},
        {"anonymous server admitted after an anonymous server", {{"Anonymous", kServer}}, "", kServer, strGood, false},
        {"anonymous server admitted after an anonymous viewer", {{"Anonymous", kViewer}}, "", kServer, strGood, false},
        {"anonymous viewer refused after an anonymous server", {{"Anonymous", kServer}}, "", kViewer, strGood, true},
        {"negative role not taken for a viewer", {{"PC", kServer}}, "PC", -5, strGood, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        Reset();
        for (const auto& [strName, nRole] : row.before)
            Admit(strName, nRole);
        // Copies, not references: otherwise a change made by the login below would show on both
        // sides of the comparison.
        const auto sections = m_presence.m_sections;
        const auto lines = m_console.m_lines;
        const size_t nPeers = m_pCore->Peers().size();

        const ConnectionKey nKey = Connect();
        Link(nKey).m_sent.clear();
        CPacket login = LoginPacket(row.strName, row.nRole);
        // LoginPacket fills in a good digest when no password is given; the row's own replaces it.
        login.m_strDigest = row.strDigest;
        Deliver(nKey, login);

        EXPECT_EQ(InTable(nKey), row.bAdmitted);
        // Either way the connection stops being a pending one: it is in the table or it is
        // destroyed.
        EXPECT_EQ(m_pCore->PendingCount(), 0u);
        if (row.bAdmitted) {
            EXPECT_FALSE(Link(nKey).m_bEnded);
        } else {
            EXPECT_TRUE(Link(nKey).m_bEnded);
            EXPECT_TRUE(Link(nKey).m_bDestroyed);
            EXPECT_TRUE(Link(nKey).m_sent.empty()) << "a refused peer is told nothing";
            EXPECT_EQ(m_pCore->Peers().size(), nPeers);
            EXPECT_EQ(m_presence.m_sections, sections);
            EXPECT_EQ(m_console.m_lines, lines);
            EXPECT_TRUE(Logged("refused"));
        }
        // Whether the login was admitted or refused, the log may hold neither the password nor its
        // digest, nor the digest the peer sent.
        for (const std::string& strLine : m_log) {
            EXPECT_EQ(strLine.find(kTestPassword), std::string::npos) << strLine;
            EXPECT_EQ(strLine.find(strGood), std::string::npos) << strLine;
            // An empty string is found in every line, at position 0, so the row with an empty
            // digest searches for the good one instead.
            EXPECT_EQ(strLine.find(row.strDigest.empty() ? strGood : row.strDigest), std::string::npos) << strLine;
        }
    }
}

TEST_F(CAdmissionTest, RefusalReasonsAreLogged)
{
    Admit("ann", kViewer);
    Admit("S", kServer);
    struct Row {
        const char* pszFault;
        CPacket login;
        const char* pszReason;
    };
    // The two reasons for a taken name differ in wording because a viewer clashes with viewers
    // alone and a server with any peer.
    const Row rows[] = {
        {"wrong password not named", LoginPacket("x", kViewer, "nope"), "wrong password"},
        {"taken viewer name not named", LoginPacket("ann", kViewer), "viewer already has the name"},
        {"taken server name not named", LoginPacket("S", kServer), "peer already has the name"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        // Without this, a reason logged for an earlier row could satisfy the check.
        m_log.clear();
        const ConnectionKey nKey = Connect();
        Deliver(nKey, row.login);
        // The refusal left accepting paused; this resumes it for the next row's connection.
        Fire(CRelayCore::kAcceptTimer);
        EXPECT_TRUE(Logged(row.pszReason));
    }
}

// The empty name is replaced before the peer is stored, so the table already shows the
// replacement.
TEST_F(CAdmissionTest, EmptyNameLogsInAsAnonymous)
{
    const ConnectionKey nKey = Connect();
    Deliver(nKey, LoginPacket("", kViewer));
    ASSERT_TRUE(InTable(nKey));
    EXPECT_EQ(Peer(nKey).m_strName, "Anonymous");
}

// After a wrong password the link ends at once, but its deadline stays set. When that fires, it
// sets the accept timer to 0, and the accept timer then resumes accepting. A wrong guess therefore
// holds the next accept back for the 5000 of the deadline, not for the full 10000.
TEST_F(CAdmissionTest, WrongPasswordKeepsTheDeadlineThatResumesAccepting)
{
    const ConnectionKey nKey = Connect();
    Deliver(nKey, LoginPacket("S", kServer, "guess"));

    EXPECT_TRUE(Link(nKey).m_bEnded);
    EXPECT_TRUE(m_timers.IsSet(Deadline(nKey)));
    EXPECT_EQ(m_timers.Interval(CRelayCore::kAcceptTimer), 10000) << "a refusal must not resume accepting early";

    Fire(Deadline(nKey));
    EXPECT_FALSE(m_timers.IsSet(Deadline(nKey)));
    EXPECT_EQ(m_timers.Interval(CRelayCore::kAcceptTimer), 0);
    Fire(CRelayCore::kAcceptTimer);
    EXPECT_TRUE(m_listener.m_bAccepting);
}

// Here the password was right, and the refusal stops the deadline. Nothing is left to shorten the
// accept timer, so it keeps its full 10000.
TEST_F(CAdmissionTest, TakenNameStopsTheDeadlineAndWaitsForTheAcceptTimer)
{
    Admit("ann", kViewer);
    const ConnectionKey nKey = Connect();
    Deliver(nKey, LoginPacket("ann", kViewer));
    EXPECT_TRUE(Link(nKey).m_bEnded);
    EXPECT_FALSE(m_timers.IsSet(Deadline(nKey)));
    EXPECT_EQ(m_timers.Interval(CRelayCore::kAcceptTimer), 10000);
}

// Packets of other kinds are dropped before login without ending the connection, which stays
// pending and can still log in afterwards.
TEST_F(CAdmissionTest, OnlyALoginIsReadBeforeLogin)
{
    Admit("S", kServer);
    const ConnectionKey nKey = Connect();
    Link(nKey).m_sent.clear();
    // One control request names the connected server and one names nobody, so being dropped is
    // shown not to depend on the target.
    const std::vector<CPacket> before = {
        EventsPacket("S"),
        ControlPacket(ControlPayloadBytes(CTL_REQUEST, "S", "v")),
        ControlPacket(ControlPayloadBytes(CTL_REQUEST, "nobody", "v")),
        ServerPacket(PK_SERVER_TEXT, "S"),
    };
    for (const CPacket& packet : before) {
        SCOPED_TRACE(static_cast<int>(packet.m_nKind));
        Deliver(nKey, packet);
        EXPECT_FALSE(Link(nKey).m_bEnded);
        EXPECT_EQ(m_pCore->PendingCount(), 1u);
    }
    // Key 1 is the server admitted at the top, the peer that most of these packets name.
    EXPECT_TRUE(Link(1).m_sent.empty()) << "nothing from an unadmitted connection reaches a peer";
    Deliver(nKey, LoginPacket("v", kViewer));
    EXPECT_TRUE(InTable(nKey));
}

// A second login is ignored whole, whatever it holds: another name and role, or a wrong password,
// which would end a connection not yet admitted.
TEST_F(CAdmissionTest, LoginFromAnAdmittedPeerChangesNothing)
{
    const ConnectionKey nServer = Admit("S", kServer);
    const ConnectionKey nViewer = Admit("V", kViewer);
    const auto sections = m_presence.m_sections;
    const auto lines = m_console.m_lines;
    const int nShown = m_console.m_nShowSettings;

    Deliver(nServer, LoginPacket("T", kViewer));
    Deliver(nViewer, LoginPacket("W", kServer));
    Deliver(nViewer, LoginPacket("V", kViewer, "bad"));

    EXPECT_EQ(Peer(nServer).m_strName, "S");
    EXPECT_EQ(Peer(nServer).m_nRole, 0);
    EXPECT_EQ(Peer(nViewer).m_strName, "V");
    EXPECT_EQ(Peer(nViewer).m_nRole, kViewer);
    EXPECT_FALSE(Link(nViewer).m_bEnded);
    EXPECT_EQ(m_presence.m_sections, sections);
    EXPECT_EQ(m_console.m_lines, lines);
    EXPECT_EQ(m_console.m_nShowSettings, nShown);
    EXPECT_TRUE(Link(nServer).m_sent.empty());
    EXPECT_TRUE(Link(nViewer).m_sent.empty());
}

// An operator reads the log to find a peer: every line about a connection names the peer's own
// address and port, whichever way the connection ends.
TEST_F(CAdmissionTest, EveryLineAboutAConnectionNamesThePeersAddressAndPort)
{
    // Each act starts from a fresh connection that has been greeted. The first does nothing, since
    // the accept itself logs the line it looks for.
    const struct {
        const char* pszFault;
        std::function<void(ConnectionKey)> act;
        const char* pszLine;
    } cases[] = {
        {"greeting without the address", [](ConnectionKey) {}, "accepted connection 1 from 192.0.2.7:40001, greeted"},
        {"refusal without the address",
         [this](ConnectionKey nKey) { Deliver(nKey, LoginPacket("S", kServer, "wrong")); },
         "refused connection 1 from 192.0.2.7:40001: wrong password"},
        {"admission without the address", [this](ConnectionKey nKey) { Deliver(nKey, LoginPacket("S", kServer)); },
         "admitted server \"S\" (connection 1 from 192.0.2.7:40001)"},
        {"departure without the address",
         [this](ConnectionKey nKey) {
             Deliver(nKey, LoginPacket("S", kServer));
             m_pCore->OnClosed(nKey, nullptr);
         },
         "departed: server \"S\" (connection 1 from 192.0.2.7:40001)"},
        {"timeout without the address", [this](ConnectionKey nKey) { Fire(Deadline(nKey)); },
         "ended connection 1 from 192.0.2.7:40001: no login within"},
        {"close before login without the address", [this](ConnectionKey nKey) { m_pCore->OnClosed(nKey, nullptr); },
         "connection 1 from 192.0.2.7:40001 ended before login"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.pszFault);
        // Starts the numbering over, which is why each expected line can say connection 1.
        Reset();
        // Set before Connect, because the accept is what gives the new link its endpoint.
        m_listener.m_strNextEndpoint = "192.0.2.7:40001";
        const ConnectionKey nKey = Connect();
        row.act(nKey);
        // Joined for the failure message, so that a mismatch shows what was logged instead.
        std::string strLog;
        for (const std::string& strLine : m_log)
            strLog += strLine + "\n";
        EXPECT_TRUE(Logged(row.pszLine)) << strLog;
    }
}
