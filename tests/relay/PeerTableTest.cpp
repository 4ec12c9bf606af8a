#include "relay/PeerTable.h"

#include <gtest/gtest.h>

static PeerTable MakeTable()
{
    PeerTable peers;
    auto add = [&peers](ConnectionKey nKey, const char* pszName, int32_t nRole) {
        PeerInfo peer;
        peer.m_strName = pszName;
        peer.m_nRole = nRole;
        peers.emplace(nKey, std::move(peer));
    };
    add(7, "PC", 1); // a viewer accepted before the server of the same name logged in
    add(9, "PC", 0);
    add(3, "Anna", 0);
    add(5, "anna", 0);
    add(11, "Anna ", -1); // any non-zero role is a viewer
    return peers;
}

TEST(PeerTable, FirstByNameFollowsKeyOrderAndRole)
{
    struct Row {
        const char* pszFault;
        const char* pszName;
        RoleFilter filter;
        ConnectionKey nFound; // 0: none
    };
    const Row rows[] = {
        {"shared name not decided by key order", "PC", RoleFilter::Any, 7},
        {"servers-only search finds a viewer", "PC", RoleFilter::Servers, 9},
        {"viewers-only search finds a server", "PC", RoleFilter::Viewers, 7},
        {"case folded", "anna", RoleFilter::Any, 5},
        {"case folded the other way", "Anna", RoleFilter::Any, 3},
        {"trailing blank trimmed", "Anna ", RoleFilter::Any, 11},
        {"negative role taken for a server", "Anna ", RoleFilter::Servers, 0},
        {"prefix taken for the name", "P", RoleFilter::Any, 0},
        {"empty name matches something", "", RoleFilter::Any, 0},
    };
    PeerTable peers = MakeTable();
    // The index is built in another order than key order: it must still give the first by key.
    CNameIndex index;
    for (auto it = peers.rbegin(); it != peers.rend(); ++it)
        index.Add(it->first, it->second.m_strName);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        for (bool bIndexed : {false, true}) {
            SCOPED_TRACE(bIndexed ? "through the name index" : "walking the table");
            auto found = bIndexed ? FirstByName(peers, index, row.pszName, row.filter)
                                  : FirstByName(peers, row.pszName, row.filter);
            if (row.nFound == 0)
                EXPECT_EQ(found, peers.end());
            else
                EXPECT_EQ(found == peers.end() ? 0 : found->first, row.nFound);
        }
    }
}

TEST(PeerTable, EmptyTableFindsNothing)
{
    PeerTable peers;
    EXPECT_EQ(FirstByName(peers, "Anonymous", RoleFilter::Any), peers.end());
    EXPECT_EQ(FirstByName(peers, CNameIndex(), "Anonymous", RoleFilter::Any), peers.end());
}

// A removed entry leaves the index; the name's other entries stay, in key order.
TEST(PeerTable, IndexForgetsRemovedEntriesOnly)
{
    PeerTable peers = MakeTable();
    CNameIndex index;
    for (const auto& [nKey, peer] : peers)
        index.Add(nKey, peer.m_strName);
    index.Remove(7, "PC");
    peers.erase(7);
    EXPECT_EQ(FirstByName(peers, index, "PC", RoleFilter::Any)->first, 9u);
    EXPECT_EQ(FirstByName(peers, index, "PC", RoleFilter::Viewers), peers.end());
    index.Remove(9, "PC");
    index.Remove(9, "PC"); // twice: harmless
    EXPECT_TRUE(index.KeysOf("PC").empty());
}

TEST(PeerTable, ViewerSetOrdersBytesAsUnsigned)
{
    // Names are byte strings: a byte above 0x7F sorts after every ASCII letter.
    PeerInfo server;
    server.m_viewers = {"bob", "\xE9ric", "Alice"};
    std::vector<std::string> order(server.m_viewers.begin(), server.m_viewers.end());
    EXPECT_EQ(order, (std::vector<std::string>{"Alice", "bob", "\xE9ric"}));
}
