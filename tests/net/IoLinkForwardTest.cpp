// Frames a link passes on by itself, on the route the core gave it: they reach the recipients as
// they came, never overtake a frame of the same sender that went through the core, and are
// dropped once the core has ended their sender.
#include "NetFixture.h"

#include "wire/Codec.h"
#include "wire/ControlPayload.h"

#include <functional>

namespace {

SharedFrame ServerFrame(uint8_t nKind, const std::string& strServer, uint8_t nSeed)
{
    CPacket packet;
    packet.m_nKind = nKind;
    packet.m_strServer = strServer;
    if (nKind == PK_SERVER_DATA) {
        packet.m_data.assign(3000, nSeed);
        packet.m_nDataLen = static_cast<uint32_t>(packet.m_data.size());
    }
    return EncodeFrame(packet);
}

SharedFrame ControlFrame()
{
    CPacket packet;
    packet.m_nKind = PK_CONTROL;
    packet.m_data = WriteControlPayload(0, CTL_REPLY, "S", "V");
    packet.m_wDataLen = static_cast<uint16_t>(packet.m_data.size());
    return EncodeFrame(packet);
}

class IoLinkForwardTest : public NetFixture {
protected:
    // Server 1, viewers 2 and 3 (on both threads between them); the route of 1 names them.
    void SetUpRoute(std::vector<ConnectionKey> viewers = {2, 3})
    {
        Connect(1);
        DirectRoute route;
        route.m_strServer = "S";
        for (ConnectionKey nKey : viewers)
            route.m_viewers.push_back(Connect(nKey));
        Link(1)->SetDirectRoute(route);
        m_pHub->Settle();
    }
    void Send(ConnectionKey nFrom, const std::vector<SharedFrame>& frames)
    {
        ASSERT_TRUE(Client(nFrom).WriteAll(Concatenate(frames)));
    }
    // The gate holds whatever the core asks until Release; a route is set before.
    void HoldCore()
    {
        m_pHub->SetFlushGate([this](std::function<void()> post) { m_held.push_back(std::move(post)); });
    }
    void ReleaseCore()
    {
        m_pHub->SetFlushGate(nullptr);
        for (auto& post : m_held)
            post();
        m_held.clear();
    }
    std::vector<std::function<void()>> m_held;
};

TEST_F(IoLinkForwardTest, FramesOnTheRouteGoStraightToTheViewers)
{
    SetUpRoute();
    const SharedFrame data = ServerFrame(PK_SERVER_DATA, "S", 7);
    const SharedFrame text = ServerFrame(PK_SERVER_TEXT, "S", 0);
    const SharedFrame otherServer = ServerFrame(PK_SERVER_DATA, "T", 8);
    Send(1, {data, text, otherServer});
    const std::vector<uint8_t> expected = Concatenate({data, text});
    for (ConnectionKey nViewer : {2, 3}) {
        SCOPED_TRACE(nViewer);
        ASSERT_TRUE(Client(nViewer).ReadUntil(expected.size()));
        EXPECT_TRUE(Client(nViewer).m_received == expected);
    }
    // Only the frame the route does not cover went to the core.
    ASSERT_TRUE(SpinUntil([&] { return !m_frames[1].empty(); }));
    SpinPending();
    ASSERT_EQ(m_frames[1].size(), 1u);
    EXPECT_TRUE(*m_frames[1][0] == *otherServer);
}

// A frame of the sender is with the core (held there): the next one, which the route covers,
// waits behind it instead of reaching the viewer first.
TEST_F(IoLinkForwardTest, AFrameWithTheCoreKeepsTheNextOnesBehindIt)
{
    SetUpRoute({2});
    m_events.m_onFrame = [this](ConnectionKey nKey, const SharedFrame& frame) {
        if (nKey == 1)
            Link(2)->SendFrame(frame); // the core passes it on
    };
    const SharedFrame control = ControlFrame();
    const SharedFrame data = ServerFrame(PK_SERVER_DATA, "S", 5);
    HoldCore();
    Send(1, {control, data});
    m_pHub->Settle();
    m_pHub->Settle();
    Client(2).ReadSome();
    EXPECT_TRUE(Client(2).m_received.empty()) << "the second frame overtook the first";
    ReleaseCore();
    const std::vector<uint8_t> expected = Concatenate({control, data});
    ASSERT_TRUE(Client(2).ReadUntil(expected.size()));
    EXPECT_TRUE(Client(2).m_received == expected);
}

// The core ended the sender (what it tells the viewers is on its way): what the sender's thread
// still passes on is dropped, not delivered after it.
TEST_F(IoLinkForwardTest, FramesOfASenderTheCoreEndedAreDropped)
{
    SetUpRoute({2});
    HoldCore(); // the end waits; the sender's thread still reads and passes on
    Link(1)->End();
    Send(1, {ServerFrame(PK_SERVER_DATA, "S", 3)});
    m_pHub->Settle();
    m_pHub->Settle();
    ReleaseCore();
    m_pHub->Settle();
    Client(2).ReadSome();
    EXPECT_TRUE(Client(2).m_received.empty());
    EXPECT_EQ(Link(2)->QueuedBytes(), 0u) << "the dropped frame still counts in the viewer's queue";
}

class IoLinkForwardSmallQueueTest : public IoLinkForwardTest {
protected:
    IoLinkForwardSmallQueueTest() { m_limits.m_nMaxQueueBytes = 1000; }
};

// A viewer without room in its queue for the frame: the core decides (and ends that viewer).
TEST_F(IoLinkForwardSmallQueueTest, AFrameOverAViewersQueueLimitGoesToTheCore)
{
    SetUpRoute({2});
    const SharedFrame data = ServerFrame(PK_SERVER_DATA, "S", 9);
    ASSERT_GT(data->size(), m_limits.m_nMaxQueueBytes);
    Send(1, {data});
    ASSERT_TRUE(SpinUntil([&] { return !m_frames[1].empty(); }));
    EXPECT_TRUE(*m_frames[1][0] == *data);
    Client(2).ReadSome();
    EXPECT_TRUE(Client(2).m_received.empty());
}

} // namespace
