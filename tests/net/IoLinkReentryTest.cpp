// The core owns its links and may destroy or end them from inside any event they report.
#include "NetFixture.h"

namespace {

class IoLinkReentryTest : public NetFixture {
public:
    // The 4 MiB cap lets a single 8 MiB frame overflow the queue in the last row of the failure
    // table.
    IoLinkReentryTest() { m_limits.m_nMaxQueueBytes = 4u << 20; }
};

TEST_F(IoLinkReentryTest, DestroyingTheSocketInsideOnFrameStopsDelivery)
{
    Connect(1);
    // Erasing the entry destroys the link while its own OnFrame call is still on the stack, so
    // nothing may touch the link once the handler returns.
    m_events.m_onFrame = [&](ConnectionKey nKey, const SharedFrame&) { m_links.erase(nKey); };
    // Sent as one write, so the later frames may already be read in when the first handler runs;
    // they must go with the link.
    ASSERT_TRUE(Client(1).WriteAll(Concatenate({MakeFrame(10), MakeFrame(20), MakeFrame(30)})));
    ASSERT_TRUE(SpinUntil([&] { return !m_events.m_messages.empty(); }));
    ASSERT_TRUE(Client(1).WaitForEof());
    SpinPending();
    EXPECT_EQ(m_events.m_messages.size(), 1u);
    EXPECT_TRUE(m_events.m_closed.empty());
}

TEST_F(IoLinkReentryTest, EndingSocketsInsideOnFrameStopsDelivery)
{
    CIoLink* pSender = Connect(1);
    CIoLink* pOther = Connect(2);
    // One handler ends both the link it was called for and another one. An end asked for by the
    // owner is not reported, so no OnClosed may follow.
    m_events.m_onFrame = [&](ConnectionKey, const SharedFrame&) {
        pOther->End();
        pSender->End();
    };
    ASSERT_TRUE(Client(1).WriteAll(Concatenate({MakeFrame(10), MakeFrame(20)})));
    ASSERT_TRUE(Client(1).WaitForEof());
    ASSERT_TRUE(Client(2).WaitForEof());
    SpinPending();
    EXPECT_EQ(m_events.m_messages.size(), 1u);
    EXPECT_TRUE(m_events.m_closed.empty());
}

// Each way a connection can fail reports OnClosed from a different place.
TEST_F(IoLinkReentryTest, DestroyingTheSocketInsideOnClosedIsSafe)
{
    struct Row {
        const char* pszFault;
        std::function<void(NetFixture&, ConnectionKey)> cause; // makes connection nKey fail
    };
    const Row rows[] = {
        {"use after free on end of stream", [](NetFixture& f, ConnectionKey nKey) { f.m_clients[nKey]->Close(); }},
        {"use after free on an oversized frame",
         [](NetFixture& f, ConnectionKey nKey) { f.m_clients[nKey]->WriteAll(*MakeFrame(1u << 20)); }},
        {"use after free on a failed write",
         [](NetFixture& f, ConnectionKey nKey) {
             f.m_clients[nKey]->Reset();
             // Looks the link up again on every turn, since the OnClosed handler erases it and a
             // pointer kept from before would dangle.
             SpinUntil([&] {
                 if (auto it = f.m_links.find(nKey); it != f.m_links.end())
                     it->second->SendFrame(MakeFrame(256 * 1024));
                 return f.m_events.ClosedCount(nKey) > 0;
             });
         }},
        {"use after free on a queue over the limit",
         [](NetFixture& f, ConnectionKey nKey) { f.m_links[nKey]->SendFrame(MakeFrame(8u << 20)); }},
    };
    m_events.m_onClosed = [&](ConnectionKey nKey) { m_links.erase(nKey); };
    ConnectionKey nKey = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        ++nKey;
        Connect(nKey);
        row.cause(*this, nKey);
        ASSERT_TRUE(WaitClosed(nKey));
        // Lets pending work run after the first report, so a second OnClosed would show in the
        // count.
        SpinPending();
        EXPECT_EQ(m_events.ClosedCount(nKey), 1);
        EXPECT_EQ(m_links.count(nKey), 0u);
    }
}

} // namespace
