// Node links between hubs on loopback: the handshake, messages both ways, a cut under traffic,
// hostile claims and deadlines from a node the test plays itself.
#include "NetTestSupport.h"
#include "NodeLinkTestSupport.h"

#include "net/NodeLinkHub.h"
#include "support/FreePort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

// Runs node link hubs against each other, or against a node scripted by the test, all on loopback.
// Hubs work on threads of their own, but their events reach the recorders only while the test
// turns the event loop, so a test can hold a hub's core still by not spinning. Numbered messages
// carry enough to rebuild what was sent, which is how loss, damage, repeats and reordering are
// told apart. Both hubs must know each other's name and address before a link comes up, which
// Introduce arranges.
const std::vector<uint8_t> kSecret = {'c', 'l', 'u', 's', 't', 'e', 'r', '-', 's', 'e', 'c', 'r', 'e', 't'};

NodeLinkSettings SettingsFor(const std::string& strName, std::vector<uint8_t> secret = kSecret)
{
    NodeLinkSettings settings;
    settings.m_strNodeName = strName;
    settings.m_secret = std::move(secret);
    // Port 0 lets the system pick a free port, so several hubs can run side by side; Address()
    // reads back the one chosen.
    settings.m_strListen = "127.0.0.1:0";
    // NODE_LINK_LOG=1 shows the hubs' log lines.
    settings.m_log = [](const std::string& strLine) {
        if (std::getenv("NODE_LINK_LOG") != nullptr)
            std::fprintf(stderr, "%s\n", strLine.c_str());
    };
    return settings;
}

// Starts the hub in its constructor, so a test that must act before the start builds a
// CNodeLinkHub itself. m_events is declared before m_hub because the hub refers to it from
// construction to destruction.
struct HubUnderTest {
    explicit HubUnderTest(NodeLinkSettings settings) : m_hub(m_events, std::move(settings))
    {
        std::string strError;
        m_bStarted = m_hub.Start(strError);
        EXPECT_TRUE(m_bStarted) << strError;
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_hub.ListenPort()); }
    // Takes a new snapshot and returns a pointer into it, or null when the node has no entry. The
    // next call overwrites m_figures, so the pointer holds only until then.
    const NodeLinkFigures* Figures(const std::string& strNode)
    {
        m_figures = m_hub.Figures();
        for (const NodeLinkFigures& link : m_figures.m_links)
            if (link.m_strNode == strNode)
                return &link;
        return nullptr;
    }

    CRecordingNodeEvents m_events;
    CNodeLinkHub m_hub;
    bool m_bStarted = false;
    NodeLinkHubFigures m_figures;
};

// A message whose header is its number and whose frame follows from the number, so that a torn,
// lost or repeated one shows.
NodeMessage Numbered(uint32_t nNumber, size_t nBodyBytes)
{
    NodeMessage message;
    message.m_header = {static_cast<uint8_t>(nNumber), static_cast<uint8_t>(nNumber >> 8),
                        static_cast<uint8_t>(nNumber >> 16), static_cast<uint8_t>(nNumber >> 24)};
    // Only with nBodyBytes at 0 do some messages lack a frame: number 5 has none, number 6 has a
    // body of 6 bytes. The varying length also separates numbers with the same seed: 1 and 257
    // both seed with 1, but add 1 and 63 bytes.
    if (nBodyBytes > 0 || nNumber % 5 != 0)
        message.m_frame = MakeFrame(nBodyBytes + nNumber % 97, static_cast<uint8_t>(nNumber));
    return message;
}

uint32_t NumberOf(const NodeMessage& message)
{
    // A header of the wrong size gives a number that no test sends, so the caller's comparison
    // fails.
    if (message.m_header.size() != 4)
        return UINT32_MAX;
    // The top byte is widened before the shift; as a promoted int, it could be shifted into the
    // sign bit.
    return message.m_header[0] | message.m_header[1] << 8 | message.m_header[2] << 16 |
           static_cast<uint32_t>(message.m_header[3]) << 24;
}

// Rebuilds the message from the number in its header and compares the frames, so nBodyBytes must
// be the value the sender used. It says nothing about whether that number was due; callers check
// this separately.
bool IsIntact(const NodeMessage& message, size_t nBodyBytes)
{
    const NodeMessage expected = Numbered(NumberOf(message), nBodyBytes);
    if (!expected.m_frame || !message.m_frame)
        return !expected.m_frame && !message.m_frame;
    return *expected.m_frame == *message.m_frame;
}

// The pointers lead into the recorded events, so the list is fetched again after the event loop
// has turned.
std::vector<const NodeMessage*> MessagesOf(const CRecordingNodeEvents& events)
{
    std::vector<const NodeMessage*> messages;
    for (const auto& event : events.m_events)
        if (event.strKind == "message")
            messages.push_back(&event.message);
    return messages;
}

void Introduce(HubUnderTest& a, const std::string& strA, HubUnderTest& b, const std::string& strB)
{
    a.m_hub.SetNodeAddress(strB, b.Address());
    b.m_hub.SetNodeAddress(strA, a.Address());
}

} // namespace

TEST(NodeLinkHub, ComesUpAndCarriesMessagesBothWaysInOrder)
{
    HubUnderTest a(SettingsFor("alpha"));
    HubUnderTest b(SettingsFor("beta"));
    Introduce(a, "alpha", b, "beta");
    // Each end learns of the link by its own event, and both are about to send, so both must be
    // up.
    ASSERT_TRUE(SpinUntil([&] { return a.m_hub.IsUp("beta") && b.m_hub.IsUp("alpha"); }));
    EXPECT_EQ(a.m_events.m_events.front().strKind, "up");

    constexpr uint32_t kMessages = 300;
    for (uint32_t n = 0; n < kMessages; ++n) {
        ASSERT_TRUE(a.m_hub.Send("beta", Numbered(n, 1000)));
        ASSERT_TRUE(b.m_hub.Send("alpha", Numbered(n, 5)));
    }
    // The two directions are sent interleaved and with different body sizes, so a message
    // delivered to the wrong side would fail the check below.
    ASSERT_TRUE(SpinUntil(
        [&] { return MessagesOf(b.m_events).size() == kMessages && MessagesOf(a.m_events).size() == kMessages; }));
    // beta received the bodies of 1000 bytes and alpha those of 5. Message n must stand at place
    // n, which rules out loss, repeats and reordering together.
    for (auto [pEvents, nBody] : {std::pair{&b.m_events, size_t{1000}}, std::pair{&a.m_events, size_t{5}}}) {
        const auto messages = MessagesOf(*pEvents);
        for (uint32_t n = 0; n < kMessages; ++n) {
            ASSERT_EQ(NumberOf(*messages[n]), n);
            ASSERT_TRUE(IsIntact(*messages[n], nBody)) << n;
        }
    }
    const NodeLinkFigures* pFigures = a.Figures("beta");
    ASSERT_NE(pFigures, nullptr);
    EXPECT_TRUE(pFigures->m_bUp);
    EXPECT_EQ(pFigures->m_nMessagesOut, kMessages);
    EXPECT_EQ(pFigures->m_nMessagesIn, kMessages);
    EXPECT_EQ(pFigures->m_nQueuedBytes, 0u);
}

TEST(NodeLinkHub, OneMessageSentToTwoNodesReachesBothWhole)
{
    HubUnderTest a(SettingsFor("alpha"));
    HubUnderTest b(SettingsFor("beta"));
    HubUnderTest c(SettingsFor("gamma"));
    Introduce(a, "alpha", b, "beta");
    Introduce(a, "alpha", c, "gamma");
    // Only alpha sends, so its own view of the two links is enough.
    ASSERT_TRUE(SpinUntil([&] { return a.m_hub.IsUp("beta") && a.m_hub.IsUp("gamma"); }));
    // Number 1 adds one byte, which makes a body of 4194305 bytes. Both sends share this one
    // frame, so neither link may alter or use it up.
    const NodeMessage message = Numbered(1, 4 << 20);
    ASSERT_TRUE(a.m_hub.Send("beta", message));
    ASSERT_TRUE(a.m_hub.Send("gamma", message));
    ASSERT_TRUE(SpinUntil([&] { return MessagesOf(b.m_events).size() == 1 && MessagesOf(c.m_events).size() == 1; }));
    EXPECT_TRUE(IsIntact(*MessagesOf(b.m_events)[0], 4 << 20));
    EXPECT_TRUE(IsIntact(*MessagesOf(c.m_events)[0], 4 << 20));
}

// A frame received from a peer is in the pieces it arrived in; the link writes them as they are,
// a record cut wherever a write ends, and the other node gets every frame whole and in order.
TEST(NodeLinkHub, FramesInPiecesCrossALinkWhole)
{
    HubUnderTest a(SettingsFor("alpha"));
    HubUnderTest b(SettingsFor("beta"));
    Introduce(a, "alpha", b, "beta");
    ASSERT_TRUE(SpinUntil([&] { return a.m_hub.IsUp("beta"); }));
    // The first plan starts with an empty piece and then has the length prefix alone. The second
    // has 300 small pieces, 30300 bytes in all, before one large rest. The third grows up to 1
    // MiB: its pieces hold 2097156 bytes, so message 2 ends with a piece of 1048578.
    const std::vector<std::vector<size_t>> plans = {
        {0, 4, 65536, 131072}, std::vector<size_t>(300, 101), {65540, 65536, 131072, 262144, 524288, 1u << 20}};
    for (uint32_t n = 0; n < 30; ++n) {
        NodeMessage message = Numbered(n, 3u << 20);
        message.m_frame = InPieces(message.m_frame, plans[n % plans.size()]);
        ASSERT_TRUE(a.m_hub.Send("beta", message));
    }
    // About 90 MiB have to cross, hence a longer limit than the default.
    ASSERT_TRUE(SpinUntil([&] { return MessagesOf(b.m_events).size() == 30; }, 30000));
    const auto messages = MessagesOf(b.m_events);
    for (uint32_t n = 0; n < 30; ++n) {
        ASSERT_EQ(NumberOf(*messages[n]), n);
        EXPECT_TRUE(IsIntact(*messages[n], 3u << 20)) << n;
    }
}

TEST(NodeLinkHub, AWrongSecretIsRefusedByBothEndsAndNothingIsDelivered)
{
    HubUnderTest a(SettingsFor("alpha"));
    HubUnderTest b(SettingsFor("beta", {'o', 't', 'h', 'e', 'r'}));
    Introduce(a, "alpha", b, "beta");
    // Two refusals at each hub, so that the result does not rest on a single attempt.
    ASSERT_TRUE(SpinUntil(
        [&] { return a.m_hub.Figures().m_nRefusedHandshakes >= 2 && b.m_hub.Figures().m_nRefusedHandshakes >= 2; }));
    EXPECT_FALSE(a.m_hub.Send("beta", Numbered(1, 10)));
    EXPECT_FALSE(b.m_hub.Send("alpha", Numbered(1, 10)));
    // Gives any event still queued the chance to be recorded before the lists are expected to be
    // empty.
    SpinPending();
    EXPECT_TRUE(a.m_events.m_events.empty());
    EXPECT_TRUE(b.m_events.m_events.empty());
}

TEST(NodeLinkHub, ALinkFromANodeNotKnownYetComesUpOnceItIsKnown)
{
    HubUnderTest a(SettingsFor("alpha"));
    HubUnderTest b(SettingsFor("beta"));
    // Only alpha is told about beta here; beta has to refuse a node whose name it was not given.
    a.m_hub.SetNodeAddress("beta", b.Address());
    ASSERT_TRUE(SpinUntil([&] { return b.m_hub.Figures().m_nRefusedHandshakes >= 1; }));
    EXPECT_FALSE(a.m_hub.IsUp("beta"));
    // alpha is not touched again: it must keep trying by itself for the link to come up.
    b.m_hub.SetNodeAddress("alpha", a.Address());
    ASSERT_TRUE(SpinUntil([&] { return a.m_hub.IsUp("beta") && b.m_hub.IsUp("alpha"); }));
}

TEST(NodeLinkHub, ACutUnderTrafficIsReportedAndRepairedWithNothingTornRepeatedOrReordered)
{
    HubUnderTest a(SettingsFor("alpha"));
    HubUnderTest b(SettingsFor("beta"));
    CLinkProxy proxy(b.m_hub.ListenPort());
    // alpha is given the proxy's address instead of beta's, so the test can cut the connection
    // while both hubs keep running.
    a.m_hub.SetNodeAddress("beta", "127.0.0.1:" + std::to_string(proxy.Port()));
    b.m_hub.SetNodeAddress("alpha", a.Address());
    ASSERT_TRUE(SpinUntil([&] { return a.m_hub.IsUp("beta") && b.m_hub.IsUp("alpha"); }));

    constexpr size_t kBody = 20000;
    uint32_t nNext = 0;
    bool bCut = false;
    auto sendSome = [&] {
        for (int i = 0; i < 20; ++i) {
            // The number moves on only when Send accepts the message, so one refused while the
            // link is down is tried again under the same number.
            if (a.m_hub.Send("beta", Numbered(nNext, kBody)))
                ++nNext;
        }
    };
    // Traffic goes on through the cut and the repair. The cut comes once, after 200 messages; the
    // wait then asks for a second "up" at both ends and 400 messages in all, so messages must have
    // crossed the new link too.
    ASSERT_TRUE(SpinUntil([&] {
        sendSome();
        if (!bCut && MessagesOf(b.m_events).size() >= 200) {
            proxy.Cut();
            bCut = true;
        }
        return bCut && a.m_events.Count("up") >= 2 && b.m_events.Count("up") >= 2 &&
               MessagesOf(b.m_events).size() >= 400;
    }));
    // Nothing is sent after this point, so nSent - 1 is the last accepted number, and its arrival
    // marks the end of the stream.
    const uint32_t nSent = nNext;
    ASSERT_TRUE(SpinUntil(
        [&] { return !MessagesOf(b.m_events).empty() && NumberOf(*MessagesOf(b.m_events).back()) == nSent - 1; }));

    EXPECT_GE(a.m_events.Count("down"), 1);
    EXPECT_GE(b.m_events.Count("down"), 1);
    int64_t nLast = -1;
    // Gaps are allowed, since messages accepted just before the cut may be lost with the link.
    // Numbers still have to rise strictly; starting from -1 lets number 0 pass.
    for (const NodeMessage* pMessage : MessagesOf(b.m_events)) {
        const int64_t nNumber = NumberOf(*pMessage);
        ASSERT_GT(nNumber, nLast) << "repeated or out of order";
        ASSERT_TRUE(IsIntact(*pMessage, kBody)) << nNumber;
        nLast = nNumber;
    }
    // Every message between an up and its down came from that link, in one run.
    bool bUp = false;
    for (const auto& event : b.m_events.m_events) {
        if (event.strKind == "up")
            bUp = true;
        else if (event.strKind == "down")
            bUp = false;
        else
            ASSERT_TRUE(bUp) << "a message outside an up link";
    }
    const NodeLinkFigures* pFigures = a.Figures("beta");
    ASSERT_NE(pFigures, nullptr);
    EXPECT_GE(pFigures->m_nReconnects, 1u);
}

TEST(NodeLinkHub, AForgottenNodeIsNotReportedAgain)
{
    HubUnderTest a(SettingsFor("alpha"));
    HubUnderTest b(SettingsFor("beta"));
    Introduce(a, "alpha", b, "beta");
    ASSERT_TRUE(SpinUntil([&] { return a.m_hub.IsUp("beta") && b.m_hub.IsUp("alpha"); }));
    ASSERT_TRUE(b.m_hub.Send("alpha", Numbered(1, 10)));
    // The event loop has not turned since beta sent, so whatever alpha's link has received by now
    // is still unreported and must be dropped with the node.
    a.m_hub.ForgetNode("beta");
    EXPECT_FALSE(a.m_hub.Send("beta", Numbered(2, 10)));
    // beta did not forget anybody, so it must still be told that its link ended.
    ASSERT_TRUE(SpinUntil([&] { return b.m_events.Count("down") == 1; }));
    SpinPending();
    EXPECT_EQ(a.m_events.Count("down"), 0);
    EXPECT_EQ(a.m_events.Count("message"), 0);
}

TEST(NodeLinkHub, HostileClaimsEndTheLinkAndDeliverNothing)
{
    struct Case {
        const char* pszName;
        uint8_t nKind;
        uint32_t nHeader;
        uint32_t nFrame;
    };
    // The lengths are claims only, as no content follows the prefix. In the third case the limit
    // plus the frame's own prefix would be the largest size allowed, and the added 1 goes just
    // past it.
    const Case cases[] = {
        {"header of 4 GiB", 1, 0xFFFFFFFFu, 0},
        {"frame of 4 GiB", 1, 0, 0xFFFFFFF0u},
        {"frame just past the relay's frame limit", 1, 0, kDefaultMaxFrameBytes + kFramePrefixBytes + 1},
        {"unknown record kind", 9, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        HubUnderTest b(SettingsFor("beta"));
        // Makes alpha a node that beta knows, as it would refuse the handshake otherwise. The test
        // plays alpha and connects to beta itself, so nothing needs to listen at this address.
        b.m_hub.SetNodeAddress("alpha", "127.0.0.1:1");
        CScriptedNode alpha(b.m_hub.ListenPort());
        ASSERT_TRUE(alpha.Handshake("alpha", "beta", NodeLinkSide::Dialer, kSecret));
        ASSERT_TRUE(SpinUntil([&] { return b.m_hub.IsUp("alpha"); }));
        // Just the prefix is sent, so beta has to end the link on the claimed sizes or kind alone,
        // without waiting for the content.
        const auto prefix = EncodeNodeRecordPrefix(static_cast<NodeRecordKind>(c.nKind), c.nHeader, c.nFrame);
        ASSERT_TRUE(alpha.WriteAll(std::vector<uint8_t>(prefix.begin(), prefix.end())));
        EXPECT_TRUE(alpha.WaitForEof());
        ASSERT_TRUE(SpinUntil([&] { return b.m_events.Count("down") == 1; }));
        EXPECT_EQ(b.m_events.Count("message"), 0);
    }
}

TEST(NodeLinkHub, AHandshakeNotFinishedWithinItsDeadlineIsClosed)
{
    struct Case {
        const char* pszName;
        bool bSendHello;
    };
    // The deadline has to cover both stages: a peer that says nothing at all, and one that starts
    // properly and then stops.
    for (const Case& c : {Case{"silent", false}, Case{"hello but no proof", true}}) {
        SCOPED_TRACE(c.pszName);
        NodeLinkSettings settings = SettingsFor("beta");
        settings.m_nHandshakeTimeoutMs = 20;
        HubUnderTest b(settings);
        b.m_hub.SetNodeAddress("alpha", "127.0.0.1:1");
        CScriptedNode alpha(b.m_hub.ListenPort());
        if (c.bSendHello) {
            NodeNonce nonce{};
            ASSERT_TRUE(alpha.WriteAll(EncodeNodeHello("alpha", nonce)));
        }
        EXPECT_TRUE(alpha.WaitForEof());
        // Running out of time counts as a refused handshake. The link never came up, so neither
        // "up" nor "down" may be reported.
        ASSERT_TRUE(SpinUntil([&] { return b.m_hub.Figures().m_nRefusedHandshakes == 1; }));
        EXPECT_TRUE(b.m_events.m_events.empty());
    }
}

TEST(NodeLinkHub, ALinkThatHearsNothingIsEndedAndDialedAgain)
{
    NodeLinkSettings settings = SettingsFor("alpha");
    settings.m_nHeartbeatMs = 10;
    // The played node sends nothing after its handshake, so the link must be given up after about
    // 50 ms of silence, although the connection itself stays open.
    settings.m_nDeadAfterMs = 50;
    HubUnderTest a(settings);
    CScriptedListener beta;
    a.m_hub.SetNodeAddress("beta", "127.0.0.1:" + std::to_string(beta.Port()));
    CScriptedNode first = beta.Accept();
    ASSERT_TRUE(first.Handshake("beta", "alpha", NodeLinkSide::Listener, kSecret));
    ASSERT_TRUE(SpinUntil([&] { return a.m_events.Count("down") == 1; }));
    EXPECT_EQ(a.m_events.Count("up"), 1);
    EXPECT_FALSE(a.m_hub.Send("beta", Numbered(1, 10))) << "sent on a link that is down";
    // Getting a second connection here shows that alpha dialed again by itself; the new handshake
    // must work as the first did.
    CScriptedNode second = beta.Accept();
    EXPECT_TRUE(second.Handshake("beta", "alpha", NodeLinkSide::Listener, kSecret));
}

TEST(NodeLinkHub, SendRefusesPastTheQueueBoundAndTheLinkStaysUp)
{
    NodeLinkSettings settings = SettingsFor("alpha");
    settings.m_nMaxQueueBytes = 1u << 20;
    HubUnderTest a(settings);
    CScriptedListener beta;
    a.m_hub.SetNodeAddress("beta", "127.0.0.1:" + std::to_string(beta.Port()));
    CScriptedNode node = beta.Accept();
    ASSERT_TRUE(node.Handshake("beta", "alpha", NodeLinkSide::Listener, kSecret));
    ASSERT_TRUE(SpinUntil([&] { return a.m_hub.IsUp("beta"); }));
    // beta reads nothing more: the kernel's buffers fill, then the queue.
    const NodeMessage message = Numbered(1, 64 * 1024);
    bool bRefused = false;
    // The number of messages needed depends on the kernel's socket buffers, so the loop runs until
    // the first refusal; the high count only keeps a failing test from running forever.
    for (int i = 0; i < 100000 && !bRefused; ++i) {
        bRefused = !a.m_hub.Send("beta", message);
        SpinPending();
    }
    ASSERT_TRUE(bRefused);
    const NodeLinkFigures* pFigures = a.Figures("beta");
    ASSERT_NE(pFigures, nullptr);
    // The refused message must not have been queued: the amount waiting stays within the bound of
    // 1 MiB, and the refusal does not cost the link.
    EXPECT_LE(pFigures->m_nQueuedBytes, settings.m_nMaxQueueBytes);
    EXPECT_TRUE(a.m_hub.IsUp("beta"));
}

TEST(NodeLinkHub, NodesSetBeforeTheStartAreDialedAfterIt)
{
    CRecordingNodeEvents events;
    // Built directly because HubUnderTest would start it at once, while this test needs an address
    // set before Start.
    CNodeLinkHub a(events, SettingsFor("alpha"));
    HubUnderTest b(SettingsFor("beta"));
    a.SetNodeAddress("beta", b.Address());
    std::string strError;
    ASSERT_TRUE(a.Start(strError)) << strError;
    // Possible only now, since alpha's port is chosen when it starts.
    b.m_hub.SetNodeAddress("alpha", "127.0.0.1:" + std::to_string(a.ListenPort()));
    EXPECT_TRUE(SpinUntil([&] { return a.IsUp("beta") && b.m_hub.IsUp("alpha"); }));
}

TEST(NodeLinkHub, ANewLinkFromANodeReplacesItsOldOneAndTheOldOneIsHeardNoMore)
{
    HubUnderTest b(SettingsFor("beta"));
    b.m_hub.SetNodeAddress("alpha", "127.0.0.1:1");
    CScriptedNode before(b.m_hub.ListenPort());
    ASSERT_TRUE(before.Handshake("alpha", "beta", NodeLinkSide::Dialer, kSecret));
    ASSERT_TRUE(SpinUntil([&] { return b.m_hub.IsUp("alpha"); }));
    // The node restarted; its old connection has not been found dead yet.
    CScriptedNode after(b.m_hub.ListenPort());
    ASSERT_TRUE(after.Handshake("alpha", "beta", NodeLinkSide::Dialer, kSecret));
    // beta has to close the old connection itself; the test leaves its own end open.
    EXPECT_TRUE(before.WaitForEof());
    std::vector<uint8_t> record;
    // A record with a header of one byte, 42, and no frame, sent over the new connection.
    const auto prefix = EncodeNodeRecordPrefix(NodeRecordKind::Message, 1, 0);
    record.assign(prefix.begin(), prefix.end());
    record.push_back(42);
    ASSERT_TRUE(after.WriteAll(record));
    ASSERT_TRUE(SpinUntil([&] { return b.m_events.Count("message") == 1; }));
    // The order matters to a core that tracks links: the old link's "down" must come before the
    // new one's "up", and the message after both. Exactly four events also means that the replaced
    // link added nothing later.
    ASSERT_EQ(b.m_events.m_events.size(), 4u);
    EXPECT_EQ(b.m_events.m_events[0].strKind, "up");
    EXPECT_EQ(b.m_events.m_events[1].strKind, "down");
    EXPECT_EQ(b.m_events.m_events[2].strKind, "up");
    EXPECT_EQ(b.m_events.m_events[3].message.m_header, std::vector<uint8_t>{42});
}

TEST(NodeLinkHub, StartRefusesWhatCannotWork)
{
    CPortHolder held;
    ASSERT_NE(held.Port(), 0);
    struct Case {
        const char* pszName;
        std::string strNode;
        std::vector<uint8_t> secret;
        std::string strListen;
    };
    // Each case has one wrong setting and is valid otherwise, so the refusal can be put down to
    // that setting.
    const Case cases[] = {
        {"a host name to listen on", "alpha", kSecret, "localhost:0"},
        {"a port in use", "alpha", kSecret, "127.0.0.1:" + std::to_string(held.Port())},
        {"no node name", "", kSecret, "127.0.0.1:0"},
        {"a node name no hello can carry", std::string(kMaxNodeNameBytes + 1, 'n'), kSecret, "127.0.0.1:0"},
        {"an empty secret", "alpha", {}, "127.0.0.1:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        NodeLinkSettings settings = SettingsFor(c.strNode, c.secret);
        // Replaces the free loopback port that SettingsFor filled in.
        settings.m_strListen = c.strListen;
        CRecordingNodeEvents events;
        CNodeLinkHub hub(events, settings);
        std::string strError;
        EXPECT_FALSE(hub.Start(strError));
        EXPECT_FALSE(strError.empty());
    }
}

TEST(NodeLinkHub, ACoreThatFallsBehindStopsTheReadingAtItsBoundAndLosesNothing)
{
    HubUnderTest a(SettingsFor("alpha"));
    HubUnderTest b(SettingsFor("beta"));
    Introduce(a, "alpha", b, "beta");
    ASSERT_TRUE(SpinUntil([&] { return a.m_hub.IsUp("beta") && b.m_hub.IsUp("alpha"); }));
    // No event loop turns from here until both sides have stopped: beta's core handles nothing.
    constexpr uint32_t kMessages = 128;
    constexpr size_t kBody = 1u << 20;
    for (uint32_t n = 0; n < kMessages; ++n)
        ASSERT_TRUE(a.m_hub.Send("beta", Numbered(n, kBody)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits by polling the figures instead of SpinUntil, because turning the event loop would let
    // beta's core handle messages and the backlog would never build up.
    while (!b.m_hub.Figures().m_bReadingHeld && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(b.m_hub.Figures().m_bReadingHeld);
    // Held at its bound, give or take the read and the message in progress.
    EXPECT_LE(b.m_hub.Figures().m_nBacklogBytes, CNodeLinkThread::kMaxReportBacklogBytes + 2 * kBody + (4u << 20));
    // From here the loop turns, the core catches up and reading has to resume by itself. All 128
    // messages must still arrive, in order and whole.
    ASSERT_TRUE(SpinUntil([&] { return MessagesOf(b.m_events).size() == kMessages; }, 30000));
    const auto messages = MessagesOf(b.m_events);
    for (uint32_t n = 0; n < kMessages; ++n) {
        ASSERT_EQ(NumberOf(*messages[n]), n);
        ASSERT_TRUE(IsIntact(*messages[n], kBody)) << n;
    }
    // The hold is released once the backlog is handled, and the pause must not have made the link
    // look dead.
    EXPECT_FALSE(b.m_hub.Figures().m_bReadingHeld);
    EXPECT_EQ(b.m_events.Count("down"), 0);
}

TEST(NodeLinkHub, AHubDestroyedWithReportsWaitingReportsNothingMore)
{
    HubUnderTest a(SettingsFor("alpha"));
    // Declared before the hub and kept after it, so that anything reported during or after its
    // destruction would still be seen here.
    CRecordingNodeEvents events;
    auto pBeta = std::make_unique<CNodeLinkHub>(events, SettingsFor("beta"));
    std::string strError;
    ASSERT_TRUE(pBeta->Start(strError)) << strError;
    a.m_hub.SetNodeAddress("beta", "127.0.0.1:" + std::to_string(pBeta->ListenPort()));
    pBeta->SetNodeAddress("alpha", a.Address());
    ASSERT_TRUE(SpinUntil([&] { return a.m_hub.IsUp("beta") && pBeta->IsUp("alpha"); }));
    for (uint32_t n = 0; n < 64; ++n)
        ASSERT_TRUE(a.m_hub.Send("beta", Numbered(n, 64 * 1024)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls without turning the event loop, so the backlog is still unreported when the hub is
    // destroyed.
    while (pBeta->Figures().m_nBacklogBytes == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GT(pBeta->Figures().m_nBacklogBytes, 0u);
    // Counted just before the destruction: the waiting reports must not be delivered while the hub
    // goes down or by a later turn of the loop.
    const size_t nEvents = events.m_events.size();
    pBeta.reset();
    // alpha's "down" shows that the connection has really ended before the final look at beta's
    // events.
    ASSERT_TRUE(SpinUntil([&] { return a.m_events.Count("down") == 1; }));
    SpinPending();
    EXPECT_EQ(events.m_events.size(), nEvents);
}

TEST(NodeLinkHub, ANodeForgottenAndSetAgainGetsANewLinkAndNothingOfTheOldOne)
{
    HubUnderTest a(SettingsFor("alpha"));
    HubUnderTest b(SettingsFor("beta"));
    Introduce(a, "alpha", b, "beta");
    ASSERT_TRUE(SpinUntil([&] { return a.m_hub.IsUp("beta") && b.m_hub.IsUp("alpha"); }));
    // Large enough to go to the link thread at once; in alpha's hands, not yet handled by its core.
    for (uint32_t n = 0; n < 2; ++n)
        ASSERT_TRUE(b.m_hub.Send("alpha", Numbered(n, 1u << 20)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The figures count messages as they arrive, before the core handles them, so two can be in
    // while none has been recorded. The event loop must stay still here.
    while (a.Figures("beta")->m_nMessagesIn < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(a.Figures("beta")->m_nMessagesIn, 2u);
    a.m_hub.ForgetNode("beta");
    a.m_hub.SetNodeAddress("beta", b.Address());
    // Setting the same name again must not bring the old link back, even though its connection was
    // up a moment ago.
    EXPECT_FALSE(a.m_hub.IsUp("beta"));
    ASSERT_TRUE(SpinUntil([&] { return a.m_hub.IsUp("beta") && b.m_events.Count("up") == 2; }));
    // A number that the old link never carried, so it is clear which link the one recorded message
    // came from.
    ASSERT_TRUE(b.m_hub.Send("alpha", Numbered(1000, 1000)));
    ASSERT_TRUE(SpinUntil([&] { return a.m_events.Count("message") == 1; }));
    SpinPending();
    // The old link's messages and its end went with the node it belonged to.
    ASSERT_EQ(a.m_events.m_events.size(), 3u);
    EXPECT_EQ(a.m_events.m_events[0].strKind, "up");
    EXPECT_EQ(a.m_events.m_events[1].strKind, "up");
    EXPECT_EQ(NumberOf(a.m_events.m_events[2].message), 1000u);
}

// Busy once the queue passes an eighth of its bound, not busy once under a quarter of that, each
// said once per crossing however many messages go in between.
TEST(NodeLinkHub, ALinkIsBusyAtItsHighMarkAndNotBusyUnderItsLowMarkOncePerCrossing)
{
    NodeLinkSettings settings = SettingsFor("alpha");
    settings.m_nMaxQueueBytes = 1u << 20; // busy at 128 KiB, not busy under 32 KiB
    settings.m_nDeadAfterMs = 60000;      // beta, played here, sends no heartbeats
    HubUnderTest a(settings);
    CScriptedListener beta;
    a.m_hub.SetNodeAddress("beta", "127.0.0.1:" + std::to_string(beta.Port()));
    CScriptedNode node = beta.Accept();
    ASSERT_TRUE(node.Handshake("beta", "alpha", NodeLinkSide::Listener, kSecret));
    ASSERT_TRUE(SpinUntil([&] { return a.m_hub.IsUp("beta"); }));
    // Picks out the two kinds in the order they were recorded, so a repeated or missing crossing
    // changes the list.
    auto busyEvents = [&] {
        std::vector<std::string> kinds;
        for (const auto& event : a.m_events.m_events)
            if (event.strKind == "busy" || event.strKind == "not busy")
                kinds.push_back(event.strKind);
        return kinds;
    };

    // Whenever the link is said to have caught up, its queue is under the low mark (only the test
    // adds to it, and not between the event and this look).
    size_t nNotBusySeen = 0;
    auto pump = [&] {
        SpinPending();
        const std::vector<std::string> kinds = busyEvents();
        const size_t nNotBusy = static_cast<size_t>(std::count(kinds.begin(), kinds.end(), "not busy"));
        // Looks at the queue only when a new "not busy" has come; at other times the link may
        // rightly be above the mark.
        if (nNotBusy == nNotBusySeen)
            return;
        nNotBusySeen = nNotBusy;
        const NodeLinkFigures* pFigures = a.Figures("beta");
        // A failure here leaves only the lambda, not the test, which is enough to avoid reading
        // through a null pointer.
        ASSERT_NE(pFigures, nullptr);
        EXPECT_FALSE(pFigures->m_bBusy);
        EXPECT_LT(pFigures->m_nQueuedBytes, settings.m_nMaxQueueBytes / 32);
    };
    for (int nRound = 1; nRound <= 2; ++nRound) {
        SCOPED_TRACE(nRound);
        // beta reads nothing: the kernel's buffers fill, then the queue; more on a busy link says
        // nothing more.
        const NodeMessage message = Numbered(1, 16 * 1024);
        int nAfterBusy = 0;
        for (int i = 0; i < 100000 && nAfterBusy < 4; ++i) {
            ASSERT_TRUE(a.m_hub.Send("beta", message)) << "refused before it was ever busy";
            pump();
            // Round 1 needs one event by now, round 2 needs three: the earlier pair and its own
            // "busy". Sending goes on until four passes have seen it, so a "busy" repeated for
            // each message would show in the final list.
            if (busyEvents().size() >= size_t(nRound * 2 - 1))
                ++nAfterBusy;
        }
        // beta reads a little at a time until the link says it has caught up. Never waiting on
        // the socket: the word may come after beta has read the last byte (the thread wrote it
        // all, then was preempted before it handed its report over).
        ASSERT_TRUE(SpinUntil([&] {
            // Zero means only that nothing is there to read at the moment; a negative result means
            // that the connection has ended.
            EXPECT_GE(node.ReadAvailable(4096), 0) << "the link closed";
            pump();
            return busyEvents().size() >= size_t(nRound * 2);
        }));
        // After round 2 the list must be busy, not busy, busy, not busy: one pair per round, which
        // also shows that the mark works again after the link has caught up.
        std::vector<std::string> expected;
        for (int n = 0; n < nRound; ++n) {
            expected.push_back("busy");
            expected.push_back("not busy");
        }
        EXPECT_EQ(busyEvents(), expected);
    }
    // Being busy is only a notice: the link must have stayed up through both rounds.
    EXPECT_TRUE(a.m_hub.IsUp("beta"));
}
