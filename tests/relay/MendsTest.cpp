// Where the relay is sounder than a single pending connection, a Stop that leaves things behind, or
// a name written raw into the profile would be.

#include "RelayHarness.h"

class CMendsTest : public CRelayTest {};

TEST_F(CMendsTest, EveryWaitingConnectionHasItsOwnDeadline)
{
    // A departure resumes accepting early, so a second connection arrives while the first waits.
    const ConnectionKey nLeaver = Admit("x", kViewer);
    const ConnectionKey nFirst = Connect();
    m_pCore->OnClosed(nLeaver, nullptr);
    // Connect() stopped accepting, so the timer has to fire before a second connection can arrive
    // while the first still waits.
    Fire(CRelayCore::kAcceptTimer);
    const ConnectionKey nSecond = Connect();
    ASSERT_EQ(m_pCore->PendingCount(), 2u);
    EXPECT_TRUE(m_timers.IsSet(Deadline(nFirst))) << "the second accept took over the first's deadline";
    EXPECT_TRUE(m_timers.IsSet(Deadline(nSecond)));

    // Each deadline has to lead back to its own connection. Firing the first ends that one alone,
    // and the waiting count drops from 2 to 1.
    Fire(Deadline(nFirst));
    EXPECT_TRUE(Link(nFirst).m_bEnded) << "a connection that never logs in must not stay forever";
    EXPECT_FALSE(Link(nSecond).m_bEnded) << "the first deadline ended the wrong connection";
    EXPECT_EQ(m_pCore->PendingCount(), 1u);

    Deliver(nSecond, LoginPacket("S", kServer));
    EXPECT_TRUE(InTable(nSecond));
    EXPECT_FALSE(m_timers.IsSet(Deadline(nSecond)));
}

// The same two waiting connections, but now the older one logs in. The core must look it up by its
// key rather than keep only the latest, and stop that one's deadline while the other's runs on.
TEST_F(CMendsTest, ConnectionWaitingLongestCanStillLogIn)
{
    const ConnectionKey nLeaver = Admit("x", kViewer);
    const ConnectionKey nFirst = Connect();
    m_pCore->OnClosed(nLeaver, nullptr);
    Fire(CRelayCore::kAcceptTimer);
    const ConnectionKey nSecond = Connect();

    Deliver(nFirst, LoginPacket("A", kServer));
    EXPECT_TRUE(InTable(nFirst));
    EXPECT_FALSE(m_timers.IsSet(Deadline(nFirst)));
    EXPECT_TRUE(m_timers.IsSet(Deadline(nSecond))) << "one login stopped another's deadline";
}

// A wrong password frees the link and its waiting place at once, but the deadline timer stays set.
// When it fires there is no connection left to end; it only brings the accept timer to 0 and must
// not log a missing login.
TEST_F(CMendsTest, RefusedPasswordReleasesAtOnceButKeepsItsDeadline)
{
    const ConnectionKey nKey = Connect();
    Deliver(nKey, LoginPacket("S", kServer, "guess"));
    EXPECT_TRUE(Link(nKey).m_bDestroyed);
    EXPECT_EQ(m_pCore->PendingCount(), 0u);
    EXPECT_TRUE(m_timers.IsSet(Deadline(nKey)));
    Fire(Deadline(nKey));
    EXPECT_EQ(m_timers.Interval(CRelayCore::kAcceptTimer), 0);
    EXPECT_FALSE(Logged("no login within")) << "the refusal was already logged";
}

// Stop meets connections in different states here: an admitted server, a viewer attached to it, a
// refused login whose deadline still runs, and a connection that has not logged in yet.
TEST_F(CMendsTest, StopEndsEveryConnectionAndLeavesNoRecords)
{
    const ConnectionKey nServer = Admit("S", kServer, "10.0.0.1");
    const ConnectionKey nViewer = Admit("V", kViewer, "10.0.0.2");
    Join(nViewer, "S", "V");
    // Clears the greeting and join traffic, so that anything found in the queue later was sent by
    // Stop.
    Link(nServer).m_sent.clear();
    const ConnectionKey nRefused = Connect();
    Deliver(nRefused, LoginPacket("R", kServer, "guess"));
    // Resumes accepting, which the refused connection had paused; without this the last one could
    // not connect.
    Fire(CRelayCore::kAcceptTimer);
    const ConnectionKey nWaiting = Connect();
    // Makes sure that timers are running beforehand; otherwise finding none after Stop would prove
    // nothing.
    ASSERT_FALSE(m_timers.m_running.empty());

    m_pCore->Stop();

    for (ConnectionKey nKey : {nServer, nViewer, nWaiting}) {
        SCOPED_TRACE(nKey);
        EXPECT_TRUE(Link(nKey).m_bEnded);
        EXPECT_TRUE(Link(nKey).m_bDestroyed);
    }
    EXPECT_TRUE(Link(nServer).m_sent.empty()) << "Stop tells nobody anything";
    EXPECT_TRUE(m_pCore->Peers().empty());
    EXPECT_EQ(m_pCore->PendingCount(), 0u);
    EXPECT_TRUE(m_presence.m_sections.empty());
    EXPECT_TRUE(m_console.m_lines.empty());
    EXPECT_EQ(m_console.m_nClears, 1);
    EXPECT_TRUE(m_timers.m_running.empty()) << "a timer left running would fire into the stopped relay";

    // A timer already on its way when Stop ran finds nothing to do.
    m_pCore->OnTimer(Deadline(nWaiting));
    m_pCore->OnTimer(Deadline(nRefused));
    EXPECT_TRUE(m_timers.m_running.empty());
}

TEST_F(CMendsTest, RelayServesAgainAfterStop)
{
    Admit("S", kServer);
    m_pCore->Stop();
    m_listener.m_bAccepting = true; // Start listens afresh
    const ConnectionKey nKey = Connect();
    Deliver(nKey, LoginPacket("S", kServer));
    EXPECT_TRUE(InTable(nKey)) << "a stopped peer's name must be free again";
    EXPECT_EQ(m_console.m_lines, std::vector<std::string>{"S"});
}

// The store cleans a name by its own one rule (tests/settings: NamesCannotChangeTheShapeOfTheProfile);
// the core hands it over whole, under the role it logged in with.
TEST_F(CMendsTest, PresenceRecordsGetTheNameAsTheRelayKnowsIt)
{
    struct Row {
        const char* pszFault;
        std::string strName;
        int32_t nRole;
        const char* pszKey;
    };
    // Role 0 is filed under "Server Name" and any other role under "Viewer Name", so 7 counts as a
    // viewer. The first two names hold line breaks that would add lines to a profile if written
    // raw; the core must pass them on unchanged, because cleaning is left to the store.
    const Row rows[] = {
        {"line breaks changed before the store saw them", "x\n[Connection]\nPort=1", kServer, "Server Name"},
        {"CR LF changed", "v\r\nPwd=AAAA", kViewer, "Viewer Name"},
        {"any non-zero role not a viewer", "w", 7, "Viewer Name"},
        {"ordinary name altered", "Desk [2] = ok", kServer, "Server Name"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        Reset();
        const ConnectionKey nKey = Admit(row.strName, row.nRole);
        // One admission makes exactly one write into one section, so the first section is the one
        // to compare, and comparing its whole map also rules out stray keys.
        ASSERT_EQ(m_presence.m_written.size(), 1u);
        ASSERT_EQ(m_presence.m_sections.size(), 1u);
        EXPECT_EQ(m_presence.m_sections.begin()->second,
                  (std::map<std::string, std::string>{{row.pszKey, row.strName}}));
        EXPECT_EQ(Peer(nKey).m_strName, row.strName) << "the name itself routes as it was given";
    }
}
