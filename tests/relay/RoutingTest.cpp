// Passing messages on by name.

#include "RelayHarness.h"

#include "wire/DebugTrace.h"

// Five peers with fixed names, and a tally of what reached whom. The tally reads the listener's
// link records, which outlive the connections, so a peer that has been ended is still counted if
// it was sent something.
class CRoutingTest : public CRelayTest {
protected:
    // Server S with viewers bob and Alice attached, viewer idle attached to nobody, server T.
    void SetUpPeers()
    {
        // The order matters: bob comes before Alice here but after her by name, which lets the
        // name-order test tell the two orders apart.
        m_nS = Admit("S", kServer);
        m_nBob = Admit("bob", kViewer);
        m_nAlice = Admit("Alice", kViewer);
        m_nIdle = Admit("idle", kViewer);
        m_nT = Admit("T", kServer);
        // The joins follow the admissions because a join naming a server that is not in the table
        // attaches nobody.
        Join(m_nBob, "S", "bob");
        Join(m_nAlice, "S", "Alice");
        m_keys = {{"S", m_nS}, {"bob", m_nBob}, {"Alice", m_nAlice}, {"idle", m_nIdle}, {"T", m_nT}};
        // Each join was itself passed on to S, so S already holds two frames that would spoil the
        // first count.
        ClearSent();
    }
    ConnectionKey Key(const std::string& strPeer) const { return m_keys.at(strPeer); }
    void ClearSent()
    {
        for (auto& [nKey, pState] : m_listener.m_links)
            pState->m_sent.clear();
    }
    // Keys of every link that was sent something, with the count.
    std::map<ConnectionKey, size_t> Reached() const
    {
        std::map<ConnectionKey, size_t> reached;
        for (const auto& [nKey, pState] : m_listener.m_links) {
            if (!pState->m_sent.empty())
                reached[nKey] = pState->m_sent.size();
        }
        return reached;
    }

    ConnectionKey m_nS = 0, m_nBob = 0, m_nAlice = 0, m_nIdle = 0, m_nT = 0;
    std::map<std::string, ConnectionKey> m_keys;
};

TEST_F(CRoutingTest, EventsGoToTheFirstServerOfTheirName)
{
    SetUpPeers();
    // Viewer P is accepted before server P but logs in after it, so it comes first in key order.
    const ConnectionKey nViewerP = Connect();
    // Fires the accept timer the first connection left set, so that accepting is open again when
    // the second one arrives.
    Fire(CRelayCore::kAcceptTimer);
    const ConnectionKey nServerP = Connect();
    Deliver(nServerP, LoginPacket("P", kServer));
    Deliver(nViewerP, LoginPacket("P", kViewer));
    ASSERT_TRUE(InTable(nViewerP));
    // If the server had the lower key, the row for "P" would pass even with a lookup that ignored
    // roles.
    ASSERT_LT(nViewerP, nServerP);
    ClearSent();
    struct Row {
        // Says what is broken when the row fails; it appears in the trace of the failure.
        const char* pszFault;
        ConnectionKey nFrom;
        std::string strServer;
        std::map<ConnectionKey, size_t> reached;
    };
    // For "P" the search meets the viewer first in key order and must pass over it, leaving one
    // frame at nServerP. The row for "s" differs from an existing server by case alone and reaches
    // nobody. The last row shows that the sender's own role does not matter for events.
    const Row rows[] = {
        {"events not delivered", m_nBob, "S", {{m_nS, 1}}},
        {"events delivered to a viewer of the server's name", m_nBob, "P", {{nServerP, 1}}},
        {"events for an absent server delivered", m_nBob, "nobody", {}},
        {"events delivered to a viewer", m_nBob, "Alice", {}},
        {"server name matched without case", m_nBob, "s", {}},
        {"events from a server dropped", m_nT, "S", {{m_nS, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        Deliver(row.nFrom, EventsPacket(row.strServer));
        EXPECT_EQ(Reached(), row.reached);
        for (const auto& [nKey, nCount] : Reached())
            EXPECT_EQ(Sent(nKey).at(0).m_nKind, PK_EVENTS);
        ClearSent();
    }
}

TEST_F(CRoutingTest, UnnamedEventsGoToAServerNamedAnonymous)
{
    const ConnectionKey nAnon = Admit("", kServer);
    const ConnectionKey nViewer = Admit("v", kViewer);
    CPacket events = EventsPacket("");
    // Encoded by hand rather than through Deliver, so that the bytes that came in can be compared
    // with those that go out.
    const SharedFrame frame = EncodeFrame(events);
    DeliverFrame(nViewer, frame);

    ASSERT_EQ(Link(nAnon).m_sent.size(), 1u);
    const SharedFrame& out = Link(nAnon).m_sent[0];
    EXPECT_EQ(Decoded(out).m_strName, "Anonymous");
    // What goes out is exactly a fresh encoding of what was decoded, not the frame as it came.
    CPacket decoded;
    // The name on the wire and the decoded name differ, so the arriving bytes cannot stand for the
    // packet and it has to be encoded again. The two comparisons below pin this from both sides:
    // equal to a fresh encoding, unequal to the frame received.
    ASSERT_TRUE(DecodeFrame(frame, decoded));
    EXPECT_FALSE(decoded.m_sourceFrame) << "an unnamed batch does not encode back to itself";
    EXPECT_EQ(*out, *EncodeFrame(decoded));
    EXPECT_NE(*out, *frame);
}

TEST_F(CRoutingTest, ServerTrafficReachesOnlyItsOwnViewers)
{
    const uint8_t kinds[] = {PK_SERVER_TEXT, PK_SERVER_DATA, PK_SERVER_BUFFERS};
    for (uint8_t nKind : kinds) {
        // Each kind starts from a new core, so nothing left by the previous kind can add to the
        // counts.
        Reset();
        SetUpPeers();
        struct Row {
            const char* pszFault;
            ConnectionKey nFrom;
            std::string strServer;
            std::map<ConnectionKey, size_t> reached;
        };
        // Built after SetUpPeers because the rows copy the keys it has just stored. S speaking for
        // "S" gives bob and Alice one frame each; S speaking for "T" gives nothing although T is
        // connected, since the sender must itself be the server it names.
        const Row rows[] = {
            {"not forwarded to the attached viewers", m_nS, "S", {{m_nBob, 1}, {m_nAlice, 1}}},
            {"forwarded for another connected server", m_nS, "T", {}},
            {"forwarded on behalf of a server by a viewer", m_nBob, "S", {}},
            {"forwarded for an absent server", m_nS, "nobody", {}},
            {"forwarded from a server without viewers", m_nT, "T", {}},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.pszFault) + ", kind " + std::to_string(nKind));
            Deliver(row.nFrom, ServerPacket(nKind, row.strServer));
            EXPECT_EQ(Reached(), row.reached);
            ClearSent();
        }
    }
}

TEST_F(CRoutingTest, AttachedNamesReachOnlyViewers)
{
    // Server T attaches itself to S under its own name; S's traffic is still for viewers only.
    SetUpPeers();
    Join(m_nT, "S", "T");
    // Without this the test could pass simply because T had never been attached. T is in the set,
    // so its absence below is due to its role.
    ASSERT_TRUE(Peer(m_nS).m_viewers.contains("T"));
    ClearSent();
    Deliver(m_nS, ServerPacket(PK_SERVER_TEXT, "S"));
    EXPECT_EQ(Reached(), (std::map<ConnectionKey, size_t>{{m_nBob, 1}, {m_nAlice, 1}}));
}

TEST_F(CRoutingTest, ForwardedFrameIsSharedByteIdenticalAndInNameOrder)
{
    SetUpPeers();
    // ClearSent empties the links' records but not this shared journal, which still lists the
    // sends made while the peers were set up.
    m_listener.m_pJournal->clear();
    CPacket text = ServerPacket(PK_SERVER_TEXT, "S");
    const SharedFrame in = EncodeFrame(text);
    DeliverFrame(m_nS, in);

    ASSERT_EQ(Link(m_nAlice).m_sent.size(), 1u);
    ASSERT_EQ(Link(m_nBob).m_sent.size(), 1u);
    // Alice was admitted after bob, so table order alone would put bob first.
    EXPECT_EQ(*m_listener.m_pJournal, (std::vector<ConnectionKey>{m_nAlice, m_nBob}));
    // Compares the pointers, not the bytes: two separate but equal encodings would pass a
    // comparison of contents.
    EXPECT_EQ(Link(m_nAlice).m_sent[0].get(), Link(m_nBob).m_sent[0].get()) << "encoded once per recipient";
    EXPECT_EQ(*Link(m_nAlice).m_sent[0], *in) << "a canonical frame goes on as it came";
    const CPacket out = Decoded(Link(m_nAlice).m_sent[0]);
    EXPECT_EQ(out.m_nKind, PK_SERVER_TEXT);
    EXPECT_EQ(out.m_strInfo, "info");
    EXPECT_EQ(out.m_block, text.m_block);
}

// Makes a frame from a body the encoder would not produce: the body goes through the cipher, then
// its length is put in front, unciphered, as four bytes with the lowest first. A body of 6 bytes
// gives 6, 0, 0, 0 and then the 6 ciphered bytes, 10 in all.
static SharedFrame RawFrame(std::vector<uint8_t> body)
{
    CCipher cipher;
    cipher.Apply(body);
    std::vector<uint8_t> bytes;
    bytes.reserve(4 + body.size());
    const uint32_t nLength = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(nLength >> (8 * i)));
    bytes.insert(bytes.end(), body.begin(), body.end());
    auto frame = std::make_shared<Frame>(std::move(bytes));
    return frame;
}

TEST_F(CRoutingTest, KindsNotForTheRelayAreIgnored)
{
    SetUpPeers();
    struct Row {
        const char* pszFault;
        SharedFrame frame;
    };
    CPacket welcome(7, 0);
    // The first four frames come from the encoder and decode well, so it is the core that must
    // ignore them. The last three fail in the codec: the kind is the fifth byte of a body, and the
    // last body ends before it.
    const Row rows[] = {
        {"digest record acted on", EncodeFrame(CPacket(DigestOfText{}, "x"))},
        {"viewer-left from a peer acted on", EncodeFrame(CPacket(ViewerLeftNamed{}, "bob"))},
        {"welcome from a peer acted on", EncodeFrame(welcome)},
        {"server list from a peer acted on", EncodeFrame(CPacket(std::vector<std::string>{"S"}))},
        {"unknown kind 11 acted on", RawFrame({5, 0, 0, 0, 11, 'S'})},
        {"kind 0 acted on", RawFrame({5, 0, 0, 0, 0})},
        {"body without a kind byte acted on", RawFrame({4, 0, 0})},
    };
    int nTraceLines = 0;
    const DebugTraceSink previous = SetDebugTraceSink([&nTraceLines](std::string_view) { ++nTraceLines; });
    SetCodecTraceInterval(std::chrono::milliseconds(0)); // a line for every failure, to count them
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        // A server and a viewer both send every frame, since the core treats the two roles
        // differently elsewhere.
        for (ConnectionKey nFrom : {m_nS, m_nBob}) {
            DeliverFrame(nFrom, row.frame);
            EXPECT_TRUE(Reached().empty());
            EXPECT_TRUE(InTable(nFrom));
        }
    }
    // Both settings live outside the fixture and the sink refers to a counter on this stack frame,
    // so they are put back before the test ends.
    SetCodecTraceInterval(kCodecTraceInterval);
    SetDebugTraceSink(previous);
    // Three undecodable frames from two senders make six lines; the four that decode add none.
    EXPECT_EQ(nTraceLines, 6) << "the codec reports the three undecodable kinds, nothing else does";
    DeliverFrame(m_nBob, nullptr); // reported with no frame: the record stays empty
    EXPECT_TRUE(Reached().empty());
    EXPECT_EQ(m_pCore->Peers().size(), 5u);
}

TEST_F(CRoutingTest, ControlSubKindsFindTheirRecipient)
{
    struct Row {
        const char* pszFault;
        // Peers are given by name because the keys exist only once the row's own core has been set
        // up.
        const char* pszFrom;
        uint16_t wKind;
        std::string strServer;
        std::string strViewer;
        const char* pszTo; // null: delivered to nobody
    };
    // A request goes by the first text and finds either role; a reply goes by the second text and
    // finds viewers only. So a request with "S" and "T" reaches S, and a reply with "S" and "T"
    // reaches nobody. The value 0x0101 differs from 1 only in its high byte, which catches a
    // comparison that looks at the low byte alone.
    const Row rows[] = {
        {"request not delivered to the server", "idle", CTL_REQUEST, "T", "idle", "T"},
        {"request not delivered to a viewer of the name", "idle", CTL_REQUEST, "Alice", "", "Alice"},
        {"request routed by the second text", "idle", CTL_REQUEST, "S", "T", "S"},
        {"reply not delivered to the viewer", "S", CTL_REPLY, "S", "idle", "idle"},
        {"reply delivered to a server", "S", CTL_REPLY, "S", "T", nullptr},
        {"reply for an absent viewer delivered", "S", CTL_REPLY, "S", "ghost", nullptr},
        {"reply routed by the first text", "S", CTL_REPLY, "bob", "ghost", nullptr},
        {"sub-kind 0 acted on", "idle", 0, "S", "idle", nullptr},
        {"sub-kind 4 acted on", "idle", 4, "S", "idle", nullptr},
        {"high sub-kind acted on", "idle", 0x0101, "S", "idle", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        Reset();
        SetUpPeers();
        const CPacket control = ControlPacket(ControlPayloadBytes(row.wKind, row.strServer, row.strViewer));
        const SharedFrame in = EncodeFrame(control);
        DeliverFrame(Key(row.pszFrom), in);
        if (row.pszTo) {
            EXPECT_EQ(Reached(), (std::map<ConnectionKey, size_t>{{Key(row.pszTo), 1}}));
            EXPECT_EQ(*Link(Key(row.pszTo)).m_sent.at(0), *in) << "a control message goes on unchanged";
        } else {
            EXPECT_TRUE(Reached().empty());
        }
        EXPECT_EQ(m_pCore->Peers().size(), 5u);
    }
}

TEST_F(CRoutingTest, RequestForNobodyEndsTheSenderWithItsDeparture)
{
    SetUpPeers();
    // Attaches idle to T so that its departure has a server to be reported to; the frame the join
    // itself sends to T is cleared next.
    Join(m_nIdle, "T", "idle");
    ClearSent();
    Deliver(m_nIdle, ControlPacket(ControlPayloadBytes(CTL_REQUEST, "ghost", "idle")));

    EXPECT_TRUE(Link(m_nIdle).m_bEnded);
    EXPECT_TRUE(Link(m_nIdle).m_bDestroyed);
    EXPECT_FALSE(InTable(m_nIdle));
    EXPECT_FALSE(m_presence.m_sections.contains("127.0.0.1"));
    EXPECT_TRUE(Peer(m_nT).m_viewers.empty());
    const std::vector<CPacket> told = Sent(m_nT);
    // Stops the test here if the count is wrong, because the lines below read the first element.
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].m_nKind, PK_VIEWER_LEFT);
    EXPECT_EQ(told[0].m_strText, "idle");
    // The departure leaves the accept timer set with no wait. Interval throws for a timer that is
    // not running, so this also shows that it was set.
    EXPECT_EQ(m_timers.Interval(CRelayCore::kAcceptTimer), 0);
    EXPECT_TRUE(Logged("ghost"));
}

TEST_F(CRoutingTest, JoinAttachesOnlyTheSenderOnce)
{
    struct Row {
        const char* pszFault;
        std::string strServer;
        std::string strViewer;
        int nJoins;
        bool bAttached;
        bool bDelivered;
    };
    // Three equal joins must leave one entry in the set but three frames at S. bob is in S's set
    // from the start, so for his row the refusal shows only in the missing delivery.
    const Row rows[] = {
        {"join not attached", "S", "idle", 1, true, true},
        {"repeated join attached twice or not delivered", "S", "idle", 3, true, true},
        {"another viewer attached by the sender", "S", "bob", 1, false, false},
        {"name matched without case", "S", "IDLE", 1, false, false},
        {"join for an absent server attached", "ghost", "idle", 1, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        Reset();
        SetUpPeers();
        // A copy, not a reference: the joins below change the set it is compared with.
        const auto before = Peer(m_nS).m_viewers;
        for (int i = 0; i < row.nJoins; ++i)
            Join(m_nIdle, row.strServer, row.strViewer);
        auto expected = before;
        if (row.bAttached)
            expected.insert("idle");
        EXPECT_EQ(Peer(m_nS).m_viewers, expected);
        EXPECT_EQ(Link(m_nS).m_sent.size(), row.bDelivered ? static_cast<size_t>(row.nJoins) : 0u);
        EXPECT_EQ(Reached().size(), row.bDelivered ? 1u : 0u);
    }
}

TEST_F(CRoutingTest, JoinToAViewerAttachesToThatViewer)
{
    // Either role is searched for the first text; only a server's set is ever consulted.
    SetUpPeers();
    Join(m_nIdle, "Alice", "idle");
    EXPECT_EQ(Peer(m_nAlice).m_viewers, std::set<std::string>{"idle"});
    EXPECT_EQ(Link(m_nAlice).m_sent.size(), 1u);
}

TEST_F(CRoutingTest, ShortPayloadsReadMissingBytesAsZero)
{
    struct Row {
        const char* pszFault;
        std::vector<uint8_t> payload;
        bool bSenderEnded;
        const char* pszTo;
    };
    // A payload is four header bytes, a two-byte sub-kind, then a two-byte length before each
    // text. In the row with 'S' the length says 9 but one byte follows, and the name still comes
    // out as "S". Four bytes or fewer hold no sub-kind, so nothing happens; the fifth alone is
    // enough to make a request, which ends its sender when nobody has the name.
    const Row rows[] = {
        {"empty payload acted on", {}, false, nullptr},
        {"one byte acted on", {1}, false, nullptr},
        {"four bytes read as a sub-kind", {1, 1, 1, 1}, false, nullptr},
        // With five bytes the fifth is the sub-kind: a request for the empty name, which nobody has.
        {"fifth byte not the sub-kind", {0, 0, 0, 0, CTL_REQUEST}, true, nullptr},
        {"five-byte reply not dropped", {0, 0, 0, 0, CTL_REPLY}, false, nullptr},
        {"five-byte join not dropped", {0, 0, 0, 0, CTL_JOIN}, false, nullptr},
        {"partial first text not used", {0, 0, 0, 0, CTL_REQUEST, 0, 9, 0, 'S'}, false, "S"},
        {"missing second length not zero", {0, 0, 0, 0, CTL_REPLY, 0, 1, 0, 'S', 4}, false, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        Reset();
        SetUpPeers();
        Deliver(m_nIdle, ControlPacket(row.payload));
        // The link's record can still be read after the core has destroyed the link, so this works
        // for the row that ends its sender.
        EXPECT_EQ(Link(m_nIdle).m_bEnded, row.bSenderEnded);
        EXPECT_EQ(InTable(m_nIdle), !row.bSenderEnded);
        if (row.pszTo)
            EXPECT_EQ(Reached(), (std::map<ConnectionKey, size_t>{{Key(row.pszTo), 1}}));
        else
            EXPECT_TRUE(Reached().empty());
    }
}
