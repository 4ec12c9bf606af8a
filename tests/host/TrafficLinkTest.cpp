// The counting wrapper around every link the core holds: what the core asks of a link reaches the
// link inside, and a route names the links inside, which are the ones that pass frames on.
#include "host/status/TrafficLink.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace {

struct InnerState {
    std::vector<bool> holds;
    std::optional<DirectRoute> route;
    std::vector<SharedFrame> sent;
};

class CInnerLink : public CPeerLink {
public:
    explicit CInnerLink(InnerState& state) : m_state(state) {}
    void SendFrame(const SharedFrame& frame) override { m_state.sent.push_back(frame); }
    void End() override {}
    std::string GetLocalAddress() const override { return "127.0.0.1"; }
    std::string GetRemoteAddress() const override { return "127.0.0.1"; }
    std::string GetSource() const override { return "127.0.0.1"; }
    void Admit(uint32_t) override {}
    void HoldReading(bool bHold) override { m_state.holds.push_back(bHold); }
    void SetDirectRoute(const DirectRoute& route) override { m_state.route = route; }
    LinkFigures Figures() const override
    {
        LinkFigures figures;
        figures.m_nFramesIn = 5; // passed on by the inner link itself
        figures.m_nFramesOut = 7;
        return figures;
    }

private:
    InnerState& m_state;
};

class CNullListener : public CListener {
public:
    void PauseAccepting() override {}
    void ResumeAccepting() override {}
    std::unique_ptr<CPeerLink> Accept(ConnectionKey) override { return nullptr; }
};

class TrafficLinkTest : public ::testing::Test {
protected:
    std::unique_ptr<CTrafficLink> Wrap(InnerState& state, ConnectionKey nKey)
    {
        return std::make_unique<CTrafficLink>(std::make_unique<CInnerLink>(state), m_totals, m_listener, nKey);
    }
    CNullListener m_inner;
    TrafficCounters m_totals;
    CTrafficListener m_listener{m_inner, m_totals};
};

// A hold that stopped at the wrapper left a server sending flat out to a busy node link.
TEST_F(TrafficLinkTest, HoldsReachTheLinkInside)
{
    InnerState state;
    auto pLink = Wrap(state, 1);
    pLink->HoldReading(true);
    pLink->HoldReading(false);
    EXPECT_EQ(state.holds, (std::vector<bool>{true, false}));
}

TEST_F(TrafficLinkTest, RoutesNameTheLinksInside)
{
    InnerState server, viewer1, viewer2, target;
    auto pServer = Wrap(server, 1);
    auto pViewer1 = Wrap(viewer1, 2);
    auto pViewer2 = Wrap(viewer2, 3);
    auto pTarget = Wrap(target, 4);
    DirectRoute route;
    route.m_strServer = "S";
    route.m_viewers = {pViewer1.get(), pViewer2.get()};
    route.m_strEventsServer = "T";
    route.m_pEventsServer = pTarget.get();
    pServer->SetDirectRoute(route);
    ASSERT_TRUE(server.route);
    EXPECT_EQ(server.route->m_strServer, "S");
    ASSERT_EQ(server.route->m_viewers.size(), 2u);
    // A wrapper in the route would leave the link inside nothing it can reach.
    for (const CPeerLink* pViewer : server.route->m_viewers)
        EXPECT_EQ(dynamic_cast<const CTrafficLink*>(pViewer), nullptr);
    EXPECT_EQ(dynamic_cast<const CTrafficLink*>(server.route->m_pEventsServer), nullptr);
    EXPECT_EQ(server.route->m_strEventsServer, "T");
}

// What the inner link passed on by itself counts with what went through the core.
TEST_F(TrafficLinkTest, FiguresAddWhatTheLinkInsidePassedOn)
{
    InnerState state;
    auto pLink = Wrap(state, 1);
    pLink->SendFrame(std::make_shared<const Frame>(Frame(12, 0)));
    const LinkFigures figures = pLink->Figures();
    EXPECT_EQ(figures.m_nFramesOut, 8u);
    EXPECT_EQ(figures.m_nBytesOut, 12u);
    EXPECT_EQ(figures.m_nFramesIn, 5u);
}

} // namespace
