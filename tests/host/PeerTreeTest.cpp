// The window's peer view as data: servers in the server list's order, each with its attached
// viewers, and the viewers attached to none gathered last.

#include "host/desktop/PeerTree.h"

#include <gtest/gtest.h>

namespace {

PeerStatus Peer(const std::string& strName, bool bServer, std::vector<std::string> partners = {}, uint64_t nIn = 0,
                uint64_t nOut = 0)
{
    PeerStatus peer;
    peer.m_strName = strName;
    peer.m_bServer = bServer;
    peer.m_partners = std::move(partners);
    peer.m_strAddress = "192.0.2.1";
    peer.m_nPort = 4000;
    peer.m_nBytesIn = nIn;
    peer.m_nBytesOut = nOut;
    return peer;
}

// Reduces one level of rows to its names; children are left out, so a test calls it again on a
// row's m_children.
std::vector<std::string> Names(const std::vector<PeerTreeRow>& rows)
{
    std::vector<std::string> names;
    for (const PeerTreeRow& row : rows)
        names.push_back(row.m_strName);
    return names;
}

TEST(PeerTreeTest, ServersCarryTheirViewersAndTheRestAreGathered)
{
    RelayStatus status;
    // The peers are listed out of order on purpose: bob comes before Alice here but after her in
    // the rows. v1 names two servers and so appears under both, while lonely names none and ends
    // up in the group.
    status.m_peers = {Peer("bob", true, {"v1", "v2"}, 10, 20),
                      Peer("v1", false, {"bob", "Alice"}, 1, 2),
                      Peer("Alice", true, {"v1"}),
                      Peer("v2", false, {"bob"}),
                      Peer("lonely", false),
                      Peer("gone", true, {"left already"})};
    const auto rows = BuildPeerTree(status);
    EXPECT_EQ(Names(rows), (std::vector<std::string>{"Alice", "bob", "gone", kUnattachedViewers}));
    EXPECT_EQ(Names(rows[0].m_children), (std::vector<std::string>{"v1"}));
    EXPECT_EQ(Names(rows[1].m_children), (std::vector<std::string>{"v1", "v2"}));
    EXPECT_TRUE(rows[2].m_children.empty()) << "a name no viewer carries any more is not shown";
    EXPECT_TRUE(rows[3].m_bGroup);
    EXPECT_EQ(Names(rows[3].m_children), (std::vector<std::string>{"lonely"}));
    EXPECT_EQ(rows[1].m_nBytesIn, 10u);
    EXPECT_EQ(rows[1].m_nBytesOut, 20u);
    // The child row carries the viewer's own totals, 2 bytes out for v1, not those of the server
    // above it.
    EXPECT_EQ(rows[1].m_children[0].m_nBytesOut, 2u);
    EXPECT_EQ(rows[1].m_strAddress, "192.0.2.1:4000");
}

TEST(PeerTreeTest, NoPeersNoRows)
{
    EXPECT_TRUE(BuildPeerTree(RelayStatus{}).empty());
    RelayStatus status;
    status.m_peers = {Peer("S", true)};
    const auto rows = BuildPeerTree(status);
    ASSERT_EQ(rows.size(), 1u) << "no gathering entry without loose viewers";
}

TEST(PeerTreeTest, IPv6AddressesAreBracketed)
{
    RelayStatus status;
    status.m_peers = {Peer("S", true)};
    // Without brackets the colon before the port could not be told from those inside the address.
    status.m_peers[0].m_strAddress = "2001:db8::1";
    EXPECT_EQ(BuildPeerTree(status)[0].m_strAddress, "[2001:db8::1]:4000");
}

TEST(PeerTreeTest, BytesAreShownInBinaryUnits)
{
    // The text steps up a unit at 1024, with one decimal from KiB on. 300 KiB is about 0.29 MiB,
    // hence 12.3, and the largest 64-bit value rounds up to 16.0 EiB.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {12u * 1024 * 1024 + 300 * 1024, "12.3 MiB"},
        {uint64_t{4} << 30, "4.0 GiB"},
        {~uint64_t{0}, "16.0 EiB"},
    };
    for (const auto& [nBytes, pszText] : cases)
        EXPECT_EQ(FormatBytes(nBytes), pszText) << nBytes;
}

} // namespace
