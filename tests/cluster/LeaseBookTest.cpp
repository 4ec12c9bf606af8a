// The lease decisions without NATS: entries and ticks in, events and purges out, on a clock the
// test sets.
#include "cluster/LeaseBook.h"
#include "cluster/ClusterKeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr int64_t kLeaseMs = 9000;

WatchEntry Heartbeat(const std::string& strNode, uint64_t nRevision, uint64_t nCounter,
                     const std::string& strAddress = "10.0.0.1:7000")
{
    return {RecordKey(RecordClass::Node, strNode), nRevision, false,
            EncodeHeartbeat({strNode, strAddress, 1000, nCounter})};
}

WatchEntry ClaimEntry(const std::string& strNode, const std::string& strName, int32_t nRole, uint64_t nRevision)
{
    return {ClaimKey(nRole, strName), nRevision, false, EncodeClaim({strNode, strName, nRole})};
}

WatchEntry Removed(const std::string& strKey, uint64_t nRevision)
{
    return {strKey, nRevision, true, {}};
}

// "claim B name 0 @4", "release ...", "up B 10.0.0.1:7000", "down B".
std::vector<std::string> Describe(const BookOutput& out)
{
    std::vector<std::string> lines;
    for (const DirectoryEvent& event : out.m_events) {
        switch (event.m_kind) {
        case DirectoryEvent::Kind::RemoteClaim:
        case DirectoryEvent::Kind::RemoteRelease:
            lines.push_back(std::string(event.m_kind == DirectoryEvent::Kind::RemoteClaim ? "claim " : "release ") +
                            event.m_claim.m_strNode + " " + event.m_claim.m_strName + " " +
                            std::to_string(event.m_claim.m_nRole) + " @" + std::to_string(event.m_claim.m_nOrder));
            break;
        case DirectoryEvent::Kind::NodeUp:
            lines.push_back("up " + event.m_strNode + " " + event.m_strLinkAddress);
            break;
        case DirectoryEvent::Kind::NodeDown:
            lines.push_back("down " + event.m_strNode);
            break;
        }
    }
    return lines;
}

using Lines = std::vector<std::string>;

class LeaseBookTest : public ::testing::Test {
protected:
    // Feeds an entry or a tick at the given time and returns what came out.
    BookOutput Feed(const WatchEntry& entry, int64_t nNowMs)
    {
        BookOutput out;
        m_book.OnEntry(entry, nNowMs, out);
        return out;
    }
    BookOutput Tick(int64_t nNowMs)
    {
        BookOutput out;
        m_book.OnTick(nNowMs, out);
        return out;
    }
    void CatchUp(int64_t nNowMs)
    {
        BookOutput out;
        m_book.OnCaughtUp(nNowMs, out);
    }

    CLeaseBook m_book{"A", kLeaseMs};
};

} // namespace

TEST_F(LeaseBookTest, ReportsOtherNodesClaimsAndKeepsItsOwnForReconciling)
{
    EXPECT_EQ(Describe(Feed(Heartbeat("B", 1, 1), 0)), (Lines{"up B 10.0.0.1:7000"}));
    EXPECT_EQ(Describe(Feed(ClaimEntry("B", "x", 1, 2), 0)), (Lines{"claim B x 1 @2"}));
    const BookOutput own = Feed(ClaimEntry("A", "y", 0, 3), 0);
    EXPECT_TRUE(own.m_events.empty());
    EXPECT_TRUE(own.m_bOwnRecordsChanged);
    ASSERT_EQ(m_book.OwnRecords().count(ClaimKey(0, "y")), 1u);
    EXPECT_EQ(m_book.OwnRecords().at(ClaimKey(0, "y")).m_nRevision, 3u);
    EXPECT_EQ(m_book.LastRevision(), 3u);
    // A redelivered revision changes nothing; a removal at an older revision than the record's is
    // not about it.
    EXPECT_TRUE(Feed(ClaimEntry("B", "x", 1, 2), 0).m_events.empty());
    EXPECT_TRUE(Feed(Removed(ClaimKey(1, "x"), 1), 0).m_events.empty());
    EXPECT_EQ(Describe(Feed(Removed(ClaimKey(1, "x"), 4), 0)), (Lines{"release B x 1 @2"}));
    EXPECT_TRUE(Feed(Removed(ClaimKey(0, "y"), 5), 0).m_bOwnRecordsChanged);
    EXPECT_TRUE(m_book.OwnRecords().empty());
    // The same key written again (another holder): the old claim goes before the new one comes.
    Feed(ClaimEntry("B", "z", 1, 6), 0);
    Feed(Heartbeat("C", 7, 1), 0);
    EXPECT_EQ(Describe(Feed(ClaimEntry("C", "z", 1, 8), 0)), (Lines{"release B z 1 @6", "claim C z 1 @8"}));
}

TEST_F(LeaseBookTest, IgnoresRecordsWhoseKeyIsNotTheirNames)
{
    const std::vector<WatchEntry> forged{
        {ClaimKey(1, "other"), 1, false, EncodeClaim({"B", "x", 1})},
        {ClaimKey(0, "x"), 2, false, EncodeClaim({"B", "x", 0}).substr(1)},
        {RecordKey(RecordClass::Node, "C"), 3, false, EncodeHeartbeat({"B", "a:1", 1, 1})},
        {"$KV.other.key", 4, false, EncodeClaim({"B", "x", 1})},
        {ClaimKey(1, "x"), 5, false, EncodeHeartbeat({"B", "a:1", 1, 1})},
        {ClaimKey(1, "x"), 6, false, EncodeClaim({"B", "x", 0})}, // a server's claim under a viewer's key
        {ClaimKey(0, "x"), 7, false, EncodeClaim({"B", "x", 1})},
    };
    for (const WatchEntry& entry : forged)
        EXPECT_TRUE(Feed(entry, 0).m_events.empty()) << entry.m_strKey;
    EXPECT_TRUE(m_book.RemoteClaims().empty());
}

TEST_F(LeaseBookTest, NodeStillForALeaseIsDeadAndItsRecordsPurgedByTheRevisionsSeen)
{
    CatchUp(0);
    Feed(Heartbeat("B", 1, 1), 0);
    Feed(ClaimEntry("B", "s", 0, 2), 0);
    Feed(ClaimEntry("B", "v", 1, 3), 0);
    Feed(Heartbeat("B", 4, 2), 1000); // the last change seen
    EXPECT_TRUE(Tick(1000 + kLeaseMs - 1).m_events.empty());
    const BookOutput out = Tick(1000 + kLeaseMs);
    // Its claims are released before (or with) its end.
    EXPECT_EQ(Describe(out), (Lines{"release B s 0 @2", "release B v 1 @3", "down B"}));
    EXPECT_EQ(out.m_nNodesFoundDead, 1);
    std::vector<std::pair<std::string, uint64_t>> purges;
    for (const PurgeAction& purge : out.m_purges)
        purges.emplace_back(purge.m_strKey, purge.m_nRevision);
    std::sort(purges.begin(), purges.end());
    std::vector<std::pair<std::string, uint64_t>> expected{
        {RecordKey(RecordClass::Node, "B"), 4}, {ClaimKey(0, "s"), 2}, {ClaimKey(1, "v"), 3}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(purges, expected);
    EXPECT_TRUE(m_book.RemoteClaims().empty());
    // Found dead once; while its records are still there the purges are sent again within a
    // second (a third of a shorter lease), not on every tick.
    EXPECT_EQ(m_book.PurgeRetryMs(), 1000);
    EXPECT_TRUE(Tick(1000 + kLeaseMs + 999).m_purges.empty());
    EXPECT_EQ(Tick(1000 + kLeaseMs + 1000).m_purges.size(), 3u);
    EXPECT_EQ(Tick(1000 + kLeaseMs + 1000).m_nNodesFoundDead, 0);
    // The purges arrive: the node is forgotten.
    Feed(Removed(ClaimKey(0, "s"), 5), 20000);
    Feed(Removed(ClaimKey(1, "v"), 6), 20000);
    EXPECT_TRUE(Feed(Removed(RecordKey(RecordClass::Node, "B"), 7), 20000).m_events.empty());
    EXPECT_TRUE(m_book.Members(20000).empty());
}

TEST_F(LeaseBookTest, AnyWriteOfANodeRenewsItsLease)
{
    CatchUp(0);
    Feed(Heartbeat("B", 1, 1), 0);
    Feed(ClaimEntry("B", "s", 0, 2), kLeaseMs - 1);
    EXPECT_TRUE(Tick(kLeaseMs).m_events.empty());
    Feed(Heartbeat("B", 3, 2), 2 * kLeaseMs - 2);
    EXPECT_TRUE(Tick(3 * kLeaseMs - 3).m_events.empty());
    EXPECT_EQ(Describe(Tick(3 * kLeaseMs - 2)), (Lines{"release B s 0 @2", "down B"}));
}

TEST_F(LeaseBookTest, NobodyDiesWhileTheWatchIsNotCaughtUpAndEveryoneGetsAFreshLeaseAfter)
{
    Feed(Heartbeat("B", 1, 1), 0);
    EXPECT_TRUE(Tick(5 * kLeaseMs).m_events.empty()); // never caught up yet
    CatchUp(5 * kLeaseMs);
    EXPECT_TRUE(Tick(6 * kLeaseMs - 1).m_events.empty());
    m_book.Suspend(); // cut off from NATS
    EXPECT_TRUE(Tick(9 * kLeaseMs).m_events.empty());
    m_book.BeginResync();
    Feed(Heartbeat("B", 1, 1), 9 * kLeaseMs); // the same revision again: not a change
    CatchUp(9 * kLeaseMs);
    EXPECT_TRUE(Tick(10 * kLeaseMs - 1).m_events.empty());
    EXPECT_EQ(Describe(Tick(10 * kLeaseMs)), (Lines{"down B"}));
}

TEST_F(LeaseBookTest, ResyncDropsWhatTheNewWatchDoesNotDeliverAgain)
{
    Feed(Heartbeat("B", 1, 1), 0);
    Feed(ClaimEntry("B", "kept", 1, 2), 0);
    Feed(ClaimEntry("B", "gone", 1, 3), 0);
    Feed(ClaimEntry("A", "mine", 1, 4), 0);
    CatchUp(0);
    m_book.BeginResync();
    EXPECT_EQ(m_book.LastRevision(), 0u);
    Feed(Heartbeat("B", 1, 1), 10);
    Feed(ClaimEntry("B", "kept", 1, 2), 10);
    BookOutput out;
    m_book.OnCaughtUp(10, out);
    EXPECT_EQ(Describe(out), (Lines{"release B gone 1 @3"}));
    EXPECT_TRUE(out.m_bOwnRecordsChanged);
    EXPECT_TRUE(m_book.OwnRecords().empty());
    ASSERT_EQ(m_book.RemoteClaims().size(), 1u);
    EXPECT_EQ(m_book.RemoteClaims()[0].m_strName, "kept");
}

TEST_F(LeaseBookTest, ANodeFoundDeadThatWritesAgainIsAliveAgain)
{
    CatchUp(0);
    Feed(Heartbeat("B", 1, 1), 0);
    Feed(ClaimEntry("B", "s", 0, 2), 0);
    Tick(kLeaseMs);
    // Its heartbeat and claim come back before the purges land (they find other revisions): the
    // claim still in the bucket is its again until the new one replaces it.
    EXPECT_EQ(Describe(Feed(Heartbeat("B", 3, 2), kLeaseMs + 5)), (Lines{"claim B s 0 @2", "up B 10.0.0.1:7000"}));
    EXPECT_EQ(Describe(Feed(ClaimEntry("B", "s", 0, 4), kLeaseMs + 6)), (Lines{"release B s 0 @2", "claim B s 0 @4"}));
    EXPECT_TRUE(Tick(kLeaseMs + m_book.PurgeRetryMs() + 10).m_purges.empty());
    // A new link address is announced again.
    EXPECT_EQ(Describe(Feed(Heartbeat("B", 5, 3, "10.0.0.2:7001"), kLeaseMs + 7)), (Lines{"up B 10.0.0.2:7001"}));
}

TEST_F(LeaseBookTest, ANodeFoundDeadWhosePurgesDidNotLandHasItsClaimsBackWhenItWritesAgain)
{
    CatchUp(0);
    Feed(Heartbeat("B", 1, 1), 0);
    Feed(ClaimEntry("B", "kept", 0, 2), 0);
    Feed(ClaimEntry("B", "purged", 1, 3), 0);
    Tick(kLeaseMs);
    Feed(Removed(ClaimKey(1, "purged"), 4), kLeaseMs + 1); // the one purge that landed
    // B writes again: the claim still in the bucket is B's, reported again; the purged one comes
    // as B re-asserts it.
    EXPECT_EQ(Describe(Feed(Heartbeat("B", 5, 2), kLeaseMs + 2)), (Lines{"claim B kept 0 @2", "up B 10.0.0.1:7000"}));
    EXPECT_EQ(Describe(Feed(ClaimEntry("B", "purged", 1, 6), kLeaseMs + 3)), (Lines{"claim B purged 1 @6"}));
    EXPECT_EQ(m_book.RemoteClaims().size(), 2u);
}

TEST_F(LeaseBookTest, ARemovedHeartbeatEndsItsNodeAtOnce)
{
    CatchUp(0);
    Feed(Heartbeat("B", 1, 1), 0);
    Feed(ClaimEntry("B", "v", 1, 2), 0);
    const BookOutput out = Feed(Removed(RecordKey(RecordClass::Node, "B"), 3), 10);
    EXPECT_EQ(Describe(out), (Lines{"release B v 1 @2", "down B"}));
    ASSERT_EQ(out.m_purges.size(), 1u);
    EXPECT_EQ(out.m_purges[0].m_strKey, ClaimKey(1, "v"));
}

TEST_F(LeaseBookTest, ThisNodeNeverDiesHereButHearsOfItsHeartbeatRemoved)
{
    CatchUp(0);
    Feed(Heartbeat("A", 1, 1), 0);
    Feed(ClaimEntry("A", "mine", 1, 2), 0);
    EXPECT_TRUE(Tick(10 * kLeaseMs).m_events.empty());
    EXPECT_TRUE(Tick(10 * kLeaseMs).m_purges.empty());
    // Renewed is not removed.
    EXPECT_FALSE(Feed(Heartbeat("A", 3, 2), 10 * kLeaseMs).m_bOwnHeartbeatGone);
    const BookOutput out = Feed(Removed(RecordKey(RecordClass::Node, "A"), 4), 10 * kLeaseMs);
    EXPECT_TRUE(out.m_bOwnHeartbeatGone);
    EXPECT_TRUE(out.m_events.empty());
    const std::vector<MemberView> members = m_book.Members(10 * kLeaseMs);
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].m_strNode, "A");
}

TEST_F(LeaseBookTest, ClaimsOfANodeWithoutHeartbeatAreLeftoversFreedAfterALease)
{
    // A node that died while nobody watched left its claims behind.
    Feed(ClaimEntry("old", "v", 1, 1), 0);
    CatchUp(0);
    EXPECT_TRUE(Tick(kLeaseMs - 1).m_events.empty());
    const BookOutput out = Tick(kLeaseMs);
    EXPECT_EQ(Describe(out), (Lines{"release old v 1 @1"})); // no NodeDown: it was never up
    ASSERT_EQ(out.m_purges.size(), 1u);
}
