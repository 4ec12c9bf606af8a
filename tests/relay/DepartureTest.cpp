// Peers leaving: what the table, the server list, the profile and the partners see.

#include "RelayHarness.h"

class CDepartureTest : public CRelayTest {};

// Closing one server takes along the viewers attached to it by name: ann and bo are ended and
// leave the table, while the viewer that never joined stays.
TEST_F(CDepartureTest, ServerLeavingDisconnectsItsViewers)
{
    const ConnectionKey nServer = Admit("S", kServer, "10.0.0.1");
    const ConnectionKey nAnn = Admit("ann", kViewer, "10.0.0.2");
    const ConnectionKey nBo = Admit("bo", kViewer, "10.0.0.3");
    const ConnectionKey nOther = Admit("other", kViewer, "10.0.0.4");
    Join(nAnn, "S", "ann");
    Join(nBo, "S", "bo");
    // Counted just before the close, so that calls made while the peers were set up do not matter;
    // removing the server's line must add exactly one.
    const int nShown = m_console.m_nShowSettings;

    m_pCore->OnClosed(nServer, nullptr);

    EXPECT_TRUE(m_console.m_lines.empty());
    EXPECT_EQ(m_console.m_nShowSettings, nShown + 1);
    for (ConnectionKey nKey : {nServer, nAnn, nBo}) {
        SCOPED_TRACE(nKey);
        EXPECT_FALSE(InTable(nKey));
        EXPECT_TRUE(Link(nKey).m_bDestroyed);
    }
    EXPECT_TRUE(Link(nAnn).m_bEnded);
    EXPECT_TRUE(Link(nBo).m_bEnded);
    EXPECT_TRUE(Link(nAnn).m_sent.empty()) << "viewers are disconnected without a message";
    EXPECT_TRUE(InTable(nOther));
    EXPECT_EQ(m_presence.m_deleted, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(m_presence.m_sections.size(), 1u);
    // A departure sets the accept timer to 0 instead of leaving the usual pause to run out, since
    // it may have made room for another peer.
    EXPECT_EQ(m_timers.Interval(CRelayCore::kAcceptTimer), 0);
    EXPECT_TRUE(Logged("its server \"S\" left"));
}

TEST_F(CDepartureTest, ViewerLeavingTellsOnlyTheServersItLeavesEmpty)
{
    struct Row {
        const char* pszFault;
        bool bAnnOnS1, bAnnOnS2, bBoOnS1;
        bool bS1Told, bS2Told;
    };
    // A server is told only when the departure empties its list. In the first row ann is on both
    // servers and bo on S1, so S1 still has bo and hears nothing, while S2 loses its last viewer
    // and is told.
    const Row rows[] = {
        {"server with a viewer left told, or emptied server not told", true, true, true, false, true},
        {"last viewer's departure not told", true, false, false, true, false},
        {"server never joined told", false, false, true, false, false},
        {"viewer attached to nobody reported", false, false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        // Each row admits the same four names, so it has to start without the peers of the row
        // before.
        Reset();
        const ConnectionKey nS1 = Admit("S1", kServer);
        const ConnectionKey nS2 = Admit("S2", kServer);
        const ConnectionKey nAnn = Admit("ann", kViewer);
        const ConnectionKey nBo = Admit("bo", kViewer);
        if (row.bAnnOnS1)
            Join(nAnn, "S1", "ann");
        if (row.bAnnOnS2)
            Join(nAnn, "S2", "ann");
        if (row.bBoOnS1)
            Join(nBo, "S1", "bo");
        // Drops what admission and the joins sent, so that the count below covers the departure
        // alone.
        Link(nS1).m_sent.clear();
        Link(nS2).m_sent.clear();

        m_pCore->OnClosed(nAnn, nullptr);

        EXPECT_FALSE(InTable(nAnn));
        EXPECT_FALSE(Peer(nS1).m_viewers.contains("ann"));
        EXPECT_FALSE(Peer(nS2).m_viewers.contains("ann"));
        EXPECT_EQ(Peer(nS1).m_viewers.contains("bo"), row.bBoOnS1);
        for (auto [nServer, bTold] : {std::pair{nS1, row.bS1Told}, std::pair{nS2, row.bS2Told}}) {
            const std::vector<CPacket> sent = Sent(nServer);
            ASSERT_EQ(sent.size(), bTold ? 1u : 0u);
            if (bTold) {
                EXPECT_EQ(sent[0].m_nKind, PK_VIEWER_LEFT);
                EXPECT_EQ(sent[0].m_wCode, 0);
                EXPECT_EQ(sent[0].m_strText, "ann");
            }
        }
        EXPECT_EQ(m_console.m_lines, (std::vector<std::string>{"S1", "S2"}));
        EXPECT_EQ(m_timers.Interval(CRelayCore::kAcceptTimer), 0);
    }
}

// ann is attached to two servers, and it is the close of S1 that ends her, not a close of her own.
// Her ending must still run the full departure steps, or S2 would keep a viewer that no longer
// exists.
TEST_F(CDepartureTest, EndedViewerTellsItsOtherServer)
{
    const ConnectionKey nS1 = Admit("S1", kServer);
    const ConnectionKey nS2 = Admit("S2", kServer);
    const ConnectionKey nAnn = Admit("ann", kViewer);
    Join(nAnn, "S1", "ann");
    Join(nAnn, "S2", "ann");
    Link(nS2).m_sent.clear();

    // OnClosed takes the reason as an optional pointer; the other tests here pass nullptr. Its
    // text must reach the log.
    const CloseReason reset{CloseCause::PeerReset, "connection reset by peer"};
    m_pCore->OnClosed(nS1, &reset);

    EXPECT_FALSE(InTable(nAnn));
    EXPECT_TRUE(Peer(nS2).m_viewers.empty());
    const std::vector<CPacket> sent = Sent(nS2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].m_strText, "ann");
    EXPECT_TRUE(Logged("connection reset by peer")) << "the net layer's reason is not logged";
}

// Presence sections are kept by address, so two peers on one address write into the same section
// under different keys. When either leaves, the whole section is deleted, although the other peer
// stays in the table and keeps its line in the server list.
TEST_F(CDepartureTest, SharedPresenceSectionGoesWithAnyOfItsPeers)
{
    const ConnectionKey nServer = Admit("S", kServer, "192.168.1.5");
    const ConnectionKey nViewer = Admit("V", kViewer, "192.168.1.5");
    EXPECT_EQ(m_presence.m_sections["192.168.1.5"],
              (std::map<std::string, std::string>{{"Server Name", "S"}, {"Viewer Name", "V"}}));

    m_pCore->OnClosed(nViewer, nullptr);
    EXPECT_FALSE(m_presence.m_sections.contains("192.168.1.5")) << "the whole section goes, both keys";
    EXPECT_TRUE(InTable(nServer));
    EXPECT_EQ(m_console.m_lines, std::vector<std::string>{"S"});
}

// Two servers on one address also share the "Server Name" key, so the later login replaces the
// earlier name.
TEST_F(CDepartureTest, LaterServerOverwritesTheSharedKey)
{
    Admit("first", kServer, "10.0.0.1");
    Admit("second", kServer, "10.0.0.1");
    EXPECT_EQ(m_presence.m_sections["10.0.0.1"]["Server Name"], "second");
}

// The names differ only by case or by a suffix, so a removal that folded case or matched a prefix
// would take the wrong line. The list is in byte order, with upper case before lower: "PC", "PC2",
// "pc".
TEST_F(CDepartureTest, ExactlyTheDepartingServersLineGoes)
{
    const ConnectionKey nPC = Admit("PC", kServer);
    Admit("pc", kServer);
    Admit("PC2", kServer);
    EXPECT_EQ(m_console.m_lines, (std::vector<std::string>{"PC", "PC2", "pc"}));
    m_pCore->OnClosed(nPC, nullptr);
    EXPECT_EQ(m_console.m_lines, (std::vector<std::string>{"PC2", "pc"}));
}

TEST_F(CDepartureTest, ServerWithoutALineShowsNothing)
{
    const ConnectionKey nServer = Admit("S", kServer);
    // The line is taken away behind the core's back. With nothing to remove, the close must not
    // call for the settings to be shown again, but the peer itself still leaves the table.
    m_console.m_lines.clear();
    const int nShown = m_console.m_nShowSettings;
    m_pCore->OnClosed(nServer, nullptr);
    EXPECT_EQ(m_console.m_nShowSettings, nShown);
    EXPECT_FALSE(InTable(nServer));
}

// The list of S holds just the name "PC", which two peers bear. Taking the first peer of that name
// in key order would end the server, so the search has to prefer viewers.
TEST_F(CDepartureTest, EndingAttachedViewersSparesAServerOfTheSameName)
{
    // Server PC was admitted first, so it comes first in key order; the viewer PC is the one that
    // joined S.
    const ConnectionKey nServerPC = Admit("PC", kServer);
    const ConnectionKey nS = Admit("S", kServer);
    const ConnectionKey nViewerPC = Admit("PC", kViewer);
    Join(nViewerPC, "S", "PC");
    ASSERT_EQ(Peer(nS).m_viewers, std::set<std::string>{"PC"});

    m_pCore->OnClosed(nS, nullptr);
    EXPECT_TRUE(InTable(nServerPC));
    EXPECT_FALSE(Link(nServerPC).m_bEnded);
    EXPECT_FALSE(InTable(nViewerPC));
    EXPECT_TRUE(Link(nViewerPC).m_bEnded);
}

// The counterpart of the test above: the search for a viewer named T finds none and falls back to
// the server T, which then departs like any other server and loses its line too.
TEST_F(CDepartureTest, ServerAttachedUnderItsOwnNameIsEndedWithItsServer)
{
    // Only a peer of that name can attach it; with no viewer of the name, the peer is the server.
    const ConnectionKey nS = Admit("S", kServer);
    const ConnectionKey nT = Admit("T", kServer);
    Join(nT, "S", "T");
    m_pCore->OnClosed(nS, nullptr);
    EXPECT_FALSE(InTable(nT));
    EXPECT_TRUE(m_console.m_lines.empty());
}

TEST_F(CDepartureTest, CloseBeforeLoginOnlyResumesAccepting)
{
    const ConnectionKey nServer = Admit("S", kServer);
    const ConnectionKey nPending = Connect();
    // Copied whole before the close: a connection that has not logged in must leave the records of
    // S as they are.
    const auto sections = m_presence.m_sections;
    m_pCore->OnClosed(nPending, nullptr);

    EXPECT_TRUE(Link(nPending).m_bDestroyed);
    EXPECT_EQ(m_pCore->PendingCount(), 0u);
    EXPECT_EQ(m_presence.m_sections, sections);
    EXPECT_TRUE(InTable(nServer));
    EXPECT_EQ(m_timers.Interval(CRelayCore::kAcceptTimer), 0);
    EXPECT_FALSE(m_timers.IsSet(Deadline(nPending))) << "a closed connection's deadline has nothing left to end";

    m_pCore->OnClosed(999, nullptr); // never heard of: only the accept timer
    EXPECT_EQ(m_pCore->Peers().size(), 1u);
}

// Attachments are by name: a name left in a list after its peer has gone would hand the server's
// screen to whoever logs in under that name next, without a join.
TEST_F(CDepartureTest, DepartedPeersNameLeavesEveryList)
{
    struct Row {
        const char* pszFault;
        int32_t nLeaverRole;
    };
    const Row rows[] = {
        {"a departed server's attachment passes to the next viewer of its name", kServer},
        {"a departed viewer's attachment passes to the next viewer of its name", kViewer},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        Reset();
        const ConnectionKey nS = Admit("S", kServer);
        const ConnectionKey nW = Admit("W", kViewer);
        // The leaver is a server in one row and a viewer in the other, and everything below must
        // hold for both.
        const ConnectionKey nLeaver = Admit("X", row.nLeaverRole);
        Join(nLeaver, "S", "X");
        Join(nLeaver, "W", "X"); // a join may name a viewer; its list is never read, but kept
        ASSERT_EQ(Peer(nS).m_viewers, std::set<std::string>{"X"});
        ASSERT_EQ(Peer(nW).m_viewers, std::set<std::string>{"X"});
        // Empties both queues, so that what is read after the close was sent by the close.
        TakeSent(nS);
        TakeSent(nW);

        m_pCore->OnClosed(nLeaver, nullptr);
        EXPECT_TRUE(Peer(nS).m_viewers.empty());
        EXPECT_TRUE(Peer(nW).m_viewers.empty());
        const auto told = TakeSent(nS);
        ASSERT_EQ(told.size(), 1u) << "the server lost its last attached peer and was not told";
        // The message is the same when the leaver was itself a server: what counts is that it was
        // attached, not its role.
        EXPECT_EQ(told[0].m_nKind, PK_VIEWER_LEFT);
        EXPECT_EQ(told[0].m_strText, "X");
        EXPECT_TRUE(Link(nW).m_sent.empty()) << "only servers are told";

        // A newcomer under the same name that never joined gets nothing of S, and is not ended
        // when S leaves.
        const ConnectionKey nNewcomer = Admit("X", kViewer);
        Deliver(nS, ServerPacket(PK_SERVER_DATA, "S"));
        EXPECT_TRUE(Link(nNewcomer).m_sent.empty()) << "screen data reached a peer that never joined";
        // Ending the attached peers goes by name as well, so an "X" left in the list of S would
        // now end the newcomer.
        m_pCore->OnClosed(nS, nullptr);
        EXPECT_TRUE(InTable(nNewcomer));
        EXPECT_FALSE(Link(nNewcomer).m_bEnded);
    }
}
