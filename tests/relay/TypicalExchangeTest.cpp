// A server and a viewer meeting through the relay, from the first accept to the last departure.

#include "RelayHarness.h"

TEST_F(CRelayTest, TypicalExchangeFromAcceptToDeparture)
{
    m_connections = CConnectionCounter(20240101120000);

    // 1. S connects: accepting pauses, S is greeted and its deadline starts.
    const ConnectionKey nS = Connect("10.0.0.1");
    EXPECT_FALSE(m_listener.m_bAccepting);
    ASSERT_EQ(TakeSent(nS).at(0).m_nConnection, 20240101120000u);
    EXPECT_TRUE(m_timers.IsSet(Deadline(nS)));

    // 2. S logs in as a server: table, profile, server list; S receives nothing.
    Deliver(nS, LoginPacket("S", kServer));
    EXPECT_TRUE(InTable(nS));
    EXPECT_EQ(m_presence.m_sections["10.0.0.1"]["Server Name"], "S");
    EXPECT_EQ(m_console.m_lines, std::vector<std::string>{"S"});
    EXPECT_TRUE(Link(nS).m_sent.empty());

    // 3. The accept timer finds room.
    Fire(CRelayCore::kAcceptTimer);
    EXPECT_TRUE(m_listener.m_bAccepting);

    // 4. V connects and logs in as a viewer; it learns of S.
    const ConnectionKey nV = Connect("10.0.0.1");
    EXPECT_EQ(TakeSent(nV).at(0).m_nConnection, 20240101120001u);
    Deliver(nV, LoginPacket("V", kViewer));
    const std::vector<CPacket> list = TakeSent(nV);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].m_nKind, PK_SERVER_LIST);
    EXPECT_EQ(list[0].m_names, std::vector<std::string>{"S"});
    EXPECT_EQ(m_presence.m_sections["10.0.0.1"]["Viewer Name"], "V");

    // 5. Request, reply, join.
    Deliver(nV, ControlPacket(ControlPayloadBytes(CTL_REQUEST, "S", "V")));
    ASSERT_EQ(Sent(nS).size(), 1u);
    EXPECT_EQ(TakeSent(nS)[0].m_nKind, PK_CONTROL);
    Deliver(nS, ControlPacket(ControlPayloadBytes(CTL_REPLY, "S", "V")));
    EXPECT_EQ(TakeSent(nV).size(), 1u);
    Join(nV, "S", "V");
    EXPECT_EQ(Peer(nS).m_viewers, std::set<std::string>{"V"});
    EXPECT_EQ(TakeSent(nS).size(), 1u);

    // 6. S's traffic reaches V; V's events reach S.
    for (uint8_t nKind : {PK_SERVER_DATA, PK_SERVER_TEXT, PK_SERVER_BUFFERS}) {
        SCOPED_TRACE(static_cast<int>(nKind));
        const CPacket packet = ServerPacket(nKind, "S");
        Deliver(nS, packet);
        const std::vector<CPacket> got = TakeSent(nV);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].m_nKind, nKind);
        EXPECT_EQ(got[0].m_strServer, "S");
        EXPECT_EQ(got[0].m_data, packet.m_data);
        EXPECT_EQ(got[0].m_buf1, packet.m_buf1);
    }
    const CPacket events = EventsPacket("S");
    Deliver(nV, events);
    const std::vector<CPacket> got = TakeSent(nS);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].m_events.size(), events.m_events.size());
    EXPECT_EQ(got[0].m_events[0].qwE6, events.m_events[0].qwE6);

    // 7. V leaves: its record goes (and with it the shared section), S hears of it, accepting resumes.
    m_pCore->OnClosed(nV, nullptr);
    EXPECT_FALSE(InTable(nV));
    EXPECT_FALSE(m_presence.m_sections.contains("10.0.0.1"));
    EXPECT_TRUE(Peer(nS).m_viewers.empty());
    const std::vector<CPacket> left = TakeSent(nS);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].m_nKind, PK_VIEWER_LEFT);
    EXPECT_EQ(left[0].m_strText, "V");
    EXPECT_EQ(m_timers.Interval(CRelayCore::kAcceptTimer), 0);

    // 8. S leaves: table and server list are empty.
    m_pCore->OnClosed(nS, nullptr);
    EXPECT_TRUE(m_pCore->Peers().empty());
    EXPECT_TRUE(m_console.m_lines.empty());
    EXPECT_TRUE(Logged("admitted viewer \"V\""));
    EXPECT_TRUE(Logged("departed: server \"S\""));
}
