/*
 * Checks which peers a connection policy admits and how a rate-limited log thins out its lines. A
 * policy takes parsed lists and an optional per-address limit, and its check returns a verdict
 * together with a ticket. The ticket stands for the open connection, so a test of the limit must
 * keep the result alive. The log test passes its own times, so nothing sleeps.
 */
#include "net/AcceptPolicy.h"
#include "net/RateLimitedLog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Text that does not parse is reported as a failure, but the caller still gets a list with no
// entries rather than null, because null means "no list" to the policy.
std::shared_ptr<const CAccessList> List(const std::string& strText)
{
    std::string strError;
    auto list = CAccessList::Parse(strText, strError);
    EXPECT_TRUE(list.has_value()) << strError;
    return std::make_shared<const CAccessList>(list.value_or(CAccessList()));
}

IpAddress Address(const std::string& strText)
{
    return IpAddress::FromText(strText).value();
}

struct VerdictCase {
    const char* pszName;
    const char* pszAllow; // null: no allow list
    const char* pszDeny;  // null: no deny list
    const char* pszAddress;
    AcceptVerdict verdict;
};

TEST(AcceptPolicyTest, ListsDecideWhoIsAdmitted)
{
    const std::vector<VerdictCase> cases = {
        {"no lists admit everyone", nullptr, nullptr, "203.0.113.1", AcceptVerdict::Admit},
        {"on the allow list", "192.0.2.0/24", nullptr, "192.0.2.9", AcceptVerdict::Admit},
        {"not on the allow list", "192.0.2.0/24", nullptr, "198.51.100.1", AcceptVerdict::NotAllowed},
        {"an empty allow list admits nobody", "", nullptr, "192.0.2.9", AcceptVerdict::NotAllowed},
        {"on the deny list", nullptr, "192.0.2.9", "192.0.2.9", AcceptVerdict::Denied},
        {"not on the deny list", nullptr, "192.0.2.9", "192.0.2.10", AcceptVerdict::Admit},
        {"deny wins over allow", "192.0.2.0/24", "192.0.2.9", "192.0.2.9", AcceptVerdict::Denied},
        {"allowed and not denied", "192.0.2.0/24", "192.0.2.9", "192.0.2.8", AcceptVerdict::Admit},
        {"denied and not allowed says denied", "192.0.2.0/24", "10.0.0.0/8", "10.1.1.1", AcceptVerdict::Denied},
    };
    for (const VerdictCase& c : cases) {
        CAcceptPolicy policy;
        // The pointer is tested, not the text: the row with an empty allow list must still install
        // one, which then refuses its peer.
        if (c.pszAllow)
            policy.SetAllowList(List(c.pszAllow));
        if (c.pszDeny)
            policy.SetDenyList(List(c.pszDeny));
        EXPECT_EQ(policy.Check(Address(c.pszAddress)).m_verdict, c.verdict) << c.pszName;
    }
}

TEST(AcceptPolicyTest, ReplacingAListTakesEffectAtTheNextCheck)
{
    CAcceptPolicy policy;
    policy.SetDenyList(List("192.0.2.9"));
    EXPECT_EQ(policy.Check(Address("192.0.2.9")).m_verdict, AcceptVerdict::Denied);
    policy.SetDenyList(List("192.0.2.10"));
    EXPECT_EQ(policy.Check(Address("192.0.2.9")).m_verdict, AcceptVerdict::Admit);
    // Null takes the list away. With no list left and no limit given, the policy reports itself
    // inactive.
    policy.SetDenyList(nullptr);
    EXPECT_EQ(policy.Check(Address("192.0.2.10")).m_verdict, AcceptVerdict::Admit);
    EXPECT_FALSE(policy.IsActive());
}

TEST(AcceptPolicyTest, PerAddressLimitCountsOpenConnectionsUntilTheirTicketsGo)
{
    CAcceptPolicy policy(2);
    EXPECT_TRUE(policy.IsActive());
    // Both results stay in variables because each ticket holds one of the two places; a discarded
    // result would give its place back at once.
    auto first = policy.Check(Address("192.0.2.1"));
    auto second = policy.Check(Address("192.0.2.1"));
    ASSERT_EQ(first.m_verdict, AcceptVerdict::Admit);
    ASSERT_EQ(second.m_verdict, AcceptVerdict::Admit);
    EXPECT_EQ(policy.ConnectionsFrom(Address("192.0.2.1")), 2u);

    // A third from the same address is refused, and its refusal holds no place.
    EXPECT_EQ(policy.Check(Address("192.0.2.1")).m_verdict, AcceptVerdict::TooManyFromAddress);
    EXPECT_EQ(policy.ConnectionsFrom(Address("192.0.2.1")), 2u);
    // Other addresses are not held up, and the mapped form is the same address.
    EXPECT_EQ(policy.Check(Address("192.0.2.2")).m_verdict, AcceptVerdict::Admit);
    EXPECT_EQ(policy.Check(Address("::ffff:192.0.2.1")).m_verdict, AcceptVerdict::TooManyFromAddress);

    // Dropping one ticket lowers the count from 2 to 1, which makes room for the next check.
    first.m_pTicket.reset();
    EXPECT_EQ(policy.ConnectionsFrom(Address("192.0.2.1")), 1u);
    auto third = policy.Check(Address("192.0.2.1"));
    EXPECT_EQ(third.m_verdict, AcceptVerdict::Admit);
    // These are running totals of verdicts, not open connections. Refused: the third try and the
    // mapped form, 2. Admitted: first, second, the other address and third, 4.
    EXPECT_EQ(policy.Count(AcceptVerdict::TooManyFromAddress), 2u);
    EXPECT_EQ(policy.Count(AcceptVerdict::Admit), 4u);
}

TEST(AcceptPolicyTest, ATicketMayOutliveItsPolicy)
{
    // Declared outside the block so that it is released after the policy is destroyed.
    CAcceptPolicy::Ticket pTicket;
    {
        CAcceptPolicy policy(1);
        pTicket = policy.Check(Address("192.0.2.1")).m_pTicket;
        ASSERT_TRUE(pTicket);
    }
    pTicket.reset(); // counts down on counts that are still there (the sanitizers check)
}

TEST(AcceptPolicyTest, ListsDoNotCountAgainstTheLimit)
{
    CAcceptPolicy policy(1);
    policy.SetDenyList(List("192.0.2.1"));
    EXPECT_EQ(policy.Check(Address("192.0.2.1")).m_verdict, AcceptVerdict::Denied);
    EXPECT_EQ(policy.ConnectionsFrom(Address("192.0.2.1")), 0u);
}

TEST(RateLimitedLogTest, AtMostOneLineAnIntervalAndTheNextSaysHowManyWereHeldBack)
{
    std::vector<std::string> lines;
    CRateLimitedLog log([&](const std::string& strLine) { lines.push_back(strLine); }, std::chrono::seconds(1));
    const auto t0 = CRateLimitedLog::Clock::time_point() + std::chrono::hours(1);
    // "b" at 10 ms and "c" at 999 ms are held back, "d" at exactly 1000 ms is written with the
    // count 2, and "e" carries no suffix because the count started again after "d".
    log.Write("a", t0);
    log.Write("b", t0 + std::chrono::milliseconds(10));
    log.Write("c", t0 + std::chrono::milliseconds(999));
    log.Write("d", t0 + std::chrono::milliseconds(1000));
    log.Write("e", t0 + std::chrono::milliseconds(5000));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "a");
    EXPECT_EQ(lines[1], "d (2 more like it not logged)");
    EXPECT_EQ(lines[2], "e");
}

} // namespace
