// The node link's byte stream: the handshake's proof, and the reader that cuts records out of
// what another node sends, against claims it must not believe.
#include "NetTestSupport.h"

#include "net/NodeLinkWire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Builds byte streams by hand, feeds them to a CNodeLinkReader and checks what reaches a sink that
// records its callbacks in arrival order. A stream opens with a hello and a proof, followed by
// records made of a prefix, a header and an optional frame; the helpers append these pieces, so a
// test can also leave out the bodies a prefix claims. One good stream is replayed at several cut
// sizes, damaged ones must make Feed return false, and a large unfinished frame must stay cheap to
// hold. The last test uses no reader and compares proofs directly.
struct Item {
    std::string strKind;
    std::string strName;
    std::vector<uint8_t> header;
    SharedFrame frame;
};

// Every callback returns true, so when Feed returns false the refusal is the reader's own and not
// the sink's.
class CCollectingSink : public CNodeLinkReader::Sink {
public:
    bool OnHello(const std::string& strName, const NodeNonce&) override
    {
        m_items.push_back({"hello", strName, {}, nullptr});
        return true;
    }
    bool OnProof(const NodeProof&) override
    {
        m_items.push_back({"proof", {}, {}, nullptr});
        return true;
    }
    bool OnMessage(std::vector<uint8_t> header, SharedFrame frame) override
    {
        m_items.push_back({"message", {}, std::move(header), std::move(frame)});
        return true;
    }
    bool OnHeartbeat() override
    {
        m_items.push_back({"heartbeat", {}, {}, nullptr});
        return true;
    }
    std::vector<Item> m_items;
};

// The proof is filler of the right length: the reader passes it to OnProof without judging it, so
// no secret is needed to get past the handshake.
std::vector<uint8_t> HandshakeBytes(const std::string& strName)
{
    NodeNonce nonce{};
    nonce.fill(7);
    std::vector<uint8_t> bytes = EncodeNodeHello(strName, nonce);
    bytes.insert(bytes.end(), kNodeProofBytes, 0xAB);
    return bytes;
}

// A null frame is written as length 0. A frame from MakeFrame counts its own 4-byte prefix in its
// size, so even one with an empty body gives length 4 and stays distinct from no frame.
void AppendRecord(std::vector<uint8_t>& bytes, NodeRecordKind kind, const std::vector<uint8_t>& header,
                  const SharedFrame& frame)
{
    const auto prefix = EncodeNodeRecordPrefix(kind, static_cast<uint32_t>(header.size()),
                                               frame ? static_cast<uint32_t>(frame->size()) : 0);
    bytes.insert(bytes.end(), prefix.begin(), prefix.end());
    bytes.insert(bytes.end(), header.begin(), header.end());
    if (frame)
        bytes.insert(bytes.end(), frame->begin(), frame->end());
}

// Takes the kind as a raw number and writes no body, so a test can claim kinds and lengths that
// AppendRecord would not produce.
void AppendPrefix(std::vector<uint8_t>& bytes, uint8_t nKind, uint32_t nHeader, uint32_t nFrame)
{
    const auto prefix = EncodeNodeRecordPrefix(static_cast<NodeRecordKind>(nKind), nHeader, nFrame);
    bytes.insert(bytes.end(), prefix.begin(), prefix.end());
}

} // namespace

TEST(NodeLinkWire, RecordsComeOutWholeAndInOrderHoweverTheStreamIsCut)
{
    std::vector<uint8_t> stream = HandshakeBytes("node-a");
    AppendRecord(stream, NodeRecordKind::Message, {1, 2, 3}, MakeFrame(300, 5));
    AppendRecord(stream, NodeRecordKind::Heartbeat, {}, nullptr);
    AppendRecord(stream, NodeRecordKind::Message, {9}, nullptr);
    AppendRecord(stream, NodeRecordKind::Message, {}, MakeFrame(0, 1));
    // A cut of 1 splits every multi-byte field, while the whole stream at once makes a single Feed
    // deliver all six items.
    for (size_t nCut : {size_t{1}, size_t{3}, size_t{9}, size_t{64}, stream.size()}) {
        SCOPED_TRACE(nCut);
        NodeLinkBounds bounds;
        CNodeLinkReader reader(bounds);
        CCollectingSink sink;
        for (size_t nAt = 0; nAt < stream.size(); nAt += nCut)
            ASSERT_TRUE(reader.Feed(stream.data() + nAt, std::min(nCut, stream.size() - nAt), sink));
        ASSERT_EQ(sink.m_items.size(), 6u);
        EXPECT_EQ(sink.m_items[0].strKind, "hello");
        EXPECT_EQ(sink.m_items[0].strName, "node-a");
        EXPECT_EQ(sink.m_items[1].strKind, "proof");
        EXPECT_EQ(sink.m_items[2].header, (std::vector<uint8_t>{1, 2, 3}));
        ASSERT_TRUE(sink.m_items[2].frame);
        EXPECT_EQ(*sink.m_items[2].frame, *MakeFrame(300, 5));
        EXPECT_EQ(sink.m_items[3].strKind, "heartbeat");
        EXPECT_EQ(sink.m_items[4].header, (std::vector<uint8_t>{9}));
        EXPECT_FALSE(sink.m_items[4].frame);
        ASSERT_TRUE(sink.m_items[5].frame);
        // The frame has no body, so these 4 bytes are its prefix alone.
        EXPECT_EQ(sink.m_items[5].frame->size(), 4u);
    }
}

TEST(NodeLinkWire, ClaimsPastTheirBoundsBreakTheStreamBeforeAnythingIsSized)
{
    NodeLinkBounds bounds{4096, 1u << 20};
    struct Case {
        const char* pszName;
        std::vector<uint8_t> tail; // after a good handshake, or the whole stream when bHandshake is false
        bool bHandshake = true;
    };
    std::vector<Case> cases;
    {
        Case c{"header over its bound", {}};
        AppendPrefix(c.tail, 1, 0xFFFFFFFFu, 0);
        cases.push_back(c);
    }
    {
        Case c{"frame over its bound", {}};
        AppendPrefix(c.tail, 1, 0, 0xFFFFFFF0u);
        cases.push_back(c);
    }
    {
        Case c{"frame one byte over its bound", {}};
        // 1048577 against a bound of 1048576. A frame exactly at its bound is accepted, as the 64
        // MiB test below shows.
        AppendPrefix(c.tail, 1, 0, (1u << 20) + 1);
        cases.push_back(c);
    }
    {
        // The record claims 1 MiB, the peer frame's own prefix says less: a torn frame.
        Case c{"frame prefix disagrees with the record", {}};
        AppendPrefix(c.tail, 1, 0, 1u << 20);
        // Read low byte first, this prefix announces a 16-byte body: 16 + 4 is 20, not the 1048576
        // the record claims.
        c.tail.insert(c.tail.end(), {0x10, 0, 0, 0});
        cases.push_back(c);
    }
    {
        Case c{"frame shorter than a prefix", {}};
        // Three bytes cannot hold the frame's own 4-byte prefix, whereas 0 would be valid and mean
        // no frame.
        AppendPrefix(c.tail, 1, 0, 3);
        cases.push_back(c);
    }
    {
        Case c{"heartbeat with a body", {}};
        AppendPrefix(c.tail, 2, 1, 0);
        cases.push_back(c);
    }
    {
        Case c{"unknown record kind", {}};
        AppendPrefix(c.tail, 7, 0, 0);
        cases.push_back(c);
    }
    {
        Case c{"not a node link", {'G', 'E', 'T', ' '}, false};
        // The zeros fill up the fixed part of a hello, so a reader that waits for all of it still
        // has to reach a verdict.
        c.tail.resize(kNodeHelloFixedBytes, 0);
        cases.push_back(c);
    }
    {
        NodeNonce nonce{};
        Case c{"name length over its bound", EncodeNodeHello(std::string(kMaxNodeNameBytes + 1, 'n'), nonce), false};
        cases.push_back(c);
    }
    {
        NodeNonce nonce{};
        Case c{"empty name", EncodeNodeHello("", nonce), false};
        cases.push_back(c);
    }
    {
        NodeNonce nonce{};
        Case c{"unknown version", EncodeNodeHello("node-a", nonce), false};
        // The rest is a valid hello, so the refusal can come from this byte alone.
        c.tail[4] = 2;
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::vector<uint8_t> stream = c.bHandshake ? HandshakeBytes("node-a") : std::vector<uint8_t>{};
        stream.insert(stream.end(), c.tail.begin(), c.tail.end());
        CNodeLinkReader reader(bounds);
        CCollectingSink sink;
        EXPECT_FALSE(reader.Feed(stream.data(), stream.size(), sink));
        EXPECT_NE(reader.Error(), nullptr);
        // A buffer sized from a claim near 4 GiB, or even from the 1 MiB one, would fail here.
        EXPECT_LT(reader.HeldBytes(), 4096u);
        // A hello and a proof may have come out, since most cases put the bad record after a good
        // handshake.
        for (const Item& item : sink.m_items)
            EXPECT_NE(item.strKind, "message");
    }
}

TEST(NodeLinkWire, AFrameWithinItsBoundIsPaidForAsItsBytesArrive)
{
    NodeLinkBounds bounds{4096, 64u << 20};
    std::vector<uint8_t> stream = HandshakeBytes("node-a");
    const uint32_t nFrame = 64u << 20;
    AppendPrefix(stream, 1, 0, nFrame);
    // The record's length includes the frame's prefix, but the prefix counts the body alone:
    // 67108864 - 4 = 67108860, sent low byte first as FC FF FF 03.
    const uint32_t nBody = nFrame - 4;
    stream.insert(stream.end(), {static_cast<uint8_t>(nBody), static_cast<uint8_t>(nBody >> 8),
                                 static_cast<uint8_t>(nBody >> 16), static_cast<uint8_t>(nBody >> 24)});
    stream.resize(stream.size() + 1000, 0x55);
    CNodeLinkReader reader(bounds);
    CCollectingSink sink;
    ASSERT_TRUE(reader.Feed(stream.data(), stream.size(), sink));
    EXPECT_LT(reader.HeldBytes(), (4u << 20) + 4096); // the first step, whatever the claim
}

TEST(NodeLinkWire, AProofHoldsOnlyForItsSecretSideNamesAndNonces)
{
    const std::vector<uint8_t> secret = {'s', 'e', 'c', 'r', 'e', 't'};
    NodeNonce dialer{};
    NodeNonce listener{};
    // The two nonces must differ, or the swapped case below would compare the proof with an
    // identical one.
    dialer.fill(1);
    listener.fill(2);
    const NodeProof proof = MakeNodeProof(secret, NodeLinkSide::Dialer, "a", "b", dialer, listener);
    // Equal inputs must give equal proofs, or the mismatches below would show nothing.
    EXPECT_TRUE(NodeProofsEqual(proof, MakeNodeProof(secret, NodeLinkSide::Dialer, "a", "b", dialer, listener)));
    struct Case {
        const char* pszName;
        NodeProof other;
    };
    const std::vector<uint8_t> otherSecret = {'s', 'e', 'c', 'r', 'e', 'T'};
    // The names "ab" and "" join to the same letters as "a" and "b", so that row fails unless the
    // proof also depends on where the first name ends.
    const Case cases[] = {
        {"another secret", MakeNodeProof(otherSecret, NodeLinkSide::Dialer, "a", "b", dialer, listener)},
        {"the other side's proof sent back", MakeNodeProof(secret, NodeLinkSide::Listener, "a", "b", dialer, listener)},
        {"names swapped", MakeNodeProof(secret, NodeLinkSide::Dialer, "b", "a", dialer, listener)},
        {"names run together differently", MakeNodeProof(secret, NodeLinkSide::Dialer, "ab", "", dialer, listener)},
        {"nonces swapped", MakeNodeProof(secret, NodeLinkSide::Dialer, "a", "b", listener, dialer)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_FALSE(NodeProofsEqual(proof, c.other));
    }
}
