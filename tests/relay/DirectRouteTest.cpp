// The routes a link may apply without the core: after every step, each route given must send a
// frame exactly where the core itself sends it at that moment.

#include "RelayHarness.h"

#include <functional>

namespace {

class CDirectRouteTest : public CRelayTest {
protected:
    ConnectionKey KeyOf(const CPeerLink* pLink) const
    {
        for (const auto& [nKey, pState] : m_listener.m_links) {
            if (pState->m_pLink == pLink)
                return nKey;
        }
        ADD_FAILURE() << "a route names a link that no longer exists";
        return 0;
    }
    std::map<ConnectionKey, size_t> TakeReached()
    {
        std::map<ConnectionKey, size_t> reached;
        for (const auto& [nKey, pState] : m_listener.m_links) {
            if (!pState->m_sent.empty())
                reached[nKey] = pState->m_sent.size();
            pState->m_sent.clear();
        }
        return reached;
    }
    // Each route of a peer in the table, tried on the core: what the route names is what the core
    // reaches with the same frame. A server first of its name has a route for its frames (or the
    // direct path would never be taken).
    void ExpectRoutesAsTheCore()
    {
        TakeReached();
        for (const auto& [nKey, pState] : m_listener.m_links) {
            if (!InTable(nKey))
                continue;
            SCOPED_TRACE("connection " + std::to_string(nKey));
            const DirectRoute route = pState->m_route;
            if (Peer(nKey).m_nRole == kServer) {
                EXPECT_EQ(route.m_strServer, Peer(nKey).m_strName);
            }
            if (!route.m_strServer.empty()) {
                std::map<ConnectionKey, size_t> expected;
                for (const CPeerLink* pViewer : route.m_viewers)
                    ++expected[KeyOf(pViewer)];
                Deliver(nKey, ServerPacket(PK_SERVER_DATA, route.m_strServer));
                EXPECT_EQ(TakeReached(), expected) << "screen data of " << route.m_strServer;
            }
            if (!route.m_strEventsServer.empty()) {
                ASSERT_NE(route.m_pEventsServer, nullptr);
                const std::map<ConnectionKey, size_t> expected{{KeyOf(route.m_pEventsServer), 1}};
                Deliver(nKey, EventsPacket(route.m_strEventsServer));
                EXPECT_EQ(TakeReached(), expected) << "events for " << route.m_strEventsServer;
            }
        }
    }
    void Close(ConnectionKey nKey) { m_pCore->OnClosed(nKey, nullptr); }
};

TEST_F(CDirectRouteTest, RoutesFollowJoinsDeparturesAndNames)
{
    const ConnectionKey nS = Admit("S", kServer);
    ConnectionKey nT = Admit("T", kServer);
    ConnectionKey nBob = Admit("bob", kViewer);
    const ConnectionKey nAlice = Admit("Alice", kViewer);
    const ConnectionKey nIdle = Admit("idle", kViewer);
    ConnectionKey nX = 0;
    struct Step {
        const char* pszWhat;
        std::function<void()> act;
    };
    const Step steps[] = {
        {"nobody attached", [] {}},
        {"bob joins S", [&] { Join(nBob, "S", "bob"); }},
        {"Alice joins S", [&] { Join(nAlice, "S", "Alice"); }},
        {"bob sends events to S", [&] { Deliver(nBob, EventsPacket("S")); }},
        {"bob sends events to T instead", [&] { Deliver(nBob, EventsPacket("T")); }},
        {"idle sends events to T", [&] { Deliver(nIdle, EventsPacket("T")); }},
        {"T leaves: events for T go nowhere", [&] { Close(nT); }},
        {"a new server T: the events reach it through the core", [&] { nT = Admit("T", kServer); }},
        {"the new T hears from bob", [&] { Deliver(nBob, EventsPacket("T")); }},
        {"bob leaves: S sends to Alice only", [&] { Close(nBob); }},
        {"a new bob, who never joined", [&] { nBob = Admit("bob", kViewer); }},
        {"server X attaches itself to S",
         [&] {
             nX = Admit("X", kServer);
             Join(nX, "S", "X");
         }},
        {"a viewer named X: S's list names it", [&] { Admit("X", kViewer); }},
        {"the server X leaves", [&] { Close(nX); }},
        {"Alice is ended with S", [&] { Close(nS); }},
        {"idle's events for S, who is gone", [&] { Deliver(nIdle, EventsPacket("S")); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.pszWhat);
        step.act();
        ExpectRoutesAsTheCore();
    }
    EXPECT_FALSE(InTable(nAlice));
}

// Frames naming another server, or events for another name, are not the route's: the link hands
// them to the core, which decides (a server speaks only to its own viewers).
TEST_F(CDirectRouteTest, RouteNamesOnlyTheSendersOwnTraffic)
{
    const ConnectionKey nS = Admit("S", kServer);
    Admit("T", kServer);
    const ConnectionKey nBob = Admit("bob", kViewer);
    Join(nBob, "S", "bob");
    Deliver(nBob, EventsPacket("S"));
    const DirectRoute& serverRoute = Link(nS).m_route;
    EXPECT_EQ(serverRoute.m_strServer, "S");
    EXPECT_TRUE(serverRoute.m_strEventsServer.empty());
    const DirectRoute& viewerRoute = Link(nBob).m_route;
    EXPECT_TRUE(viewerRoute.m_strServer.empty()) << "a viewer's frames of screen data are not forwarded";
    EXPECT_TRUE(viewerRoute.m_viewers.empty());
    EXPECT_EQ(viewerRoute.m_strEventsServer, "S");
    TakeReached();
    Deliver(nS, ServerPacket(PK_SERVER_DATA, "T"));
    EXPECT_TRUE(TakeReached().empty());
}

} // namespace
