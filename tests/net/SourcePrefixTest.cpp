// Which addresses are one source: the address cut to its family's prefix, and how the log names it.
#include "net/SourcePrefix.h"
#include "net/AcceptPolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

IpAddress Address(const std::string& strText)
{
    return IpAddress::FromText(strText).value();
}

TEST(SourcePrefixTest, AnAddressIsCutToItsFamilysPrefix)
{
    struct Row {
        const char* pszFault;
        const char* pszAddress;
        SourcePrefix prefix;
        const char* pszSource;
    };
    // Empty braces take the default lengths, which keep IPv4 whole and cut IPv6 at 64. With 52,
    // three groups make 48 bits and four more keep the first digit of 12ff, hence 1000. A mapped
    // address goes by the IPv4 length, 24 here, and a length that keeps the whole address is
    // written without a slash.
    const Row rows[] = {
        {"an IPv4 address grouped by default", "192.0.2.77", {}, "192.0.2.77"},
        {"an IPv6 host's /64 counted by address", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", {}, "2001:db8:1:2::/64"},
        {"an IPv4 prefix ignored", "192.0.2.77", {24, 64}, "192.0.2.0/24"},
        {"a prefix that ends inside a byte", "2001:db8:1:12ff::1", {32, 52}, "2001:db8:1:1000::/52"},
        {"a whole IPv6 address cut", "2001:db8::1", {32, 128}, "2001:db8::1"},
        {"a prefix of nothing is not one source for all", "203.0.113.9", {0, 0}, "0.0.0.0/0"},
        {"a mapped IPv4 address taken for IPv6", "::ffff:192.0.2.77", {24, 64}, "192.0.2.0/24"},
        {"a length past the family's taken as is", "192.0.2.77", {99, 64}, "192.0.2.77"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        EXPECT_EQ(SourceText(Address(row.pszAddress), row.prefix), row.pszSource);
    }
}

// Two addresses of one /64 share the limit of connections from one source; another /64 has its own.
TEST(SourcePrefixTest, TheLimitPerAddressCountsASource)
{
    CAcceptPolicy policy(2);
    // The ticket holds the place in the count, so it must outlive the loop's decision, which is
    // gone after each turn.
    std::vector<CAcceptPolicy::Ticket> tickets;
    for (const char* pszAddress : {"2001:db8:1:2::1", "2001:db8:1:2::ffff"}) {
        CAcceptPolicy::Decision decision = policy.Check(Address(pszAddress));
        EXPECT_EQ(decision.m_verdict, AcceptVerdict::Admit) << pszAddress;
        tickets.push_back(decision.m_pTicket);
    }
    EXPECT_EQ(policy.Check(Address("2001:db8:1:2:ab::9")).m_verdict, AcceptVerdict::TooManyFromAddress)
        << "a third address of the /64 came in";
    EXPECT_EQ(policy.Check(Address("2001:db8:1:3::1")).m_verdict, AcceptVerdict::Admit);
    // The address asked about has not connected itself: the count belongs to its /64. It is 2,
    // since the refused third address took no place.
    EXPECT_EQ(policy.ConnectionsFrom(Address("2001:db8:1:2::77")), 2u);
    tickets.pop_back();
    EXPECT_EQ(policy.ConnectionsFrom(Address("2001:db8:1:2::1")), 1u);

    CAcceptPolicy byNetwork(1, SourcePrefix{24, 64});
    // Kept in a variable for its ticket: as a temporary it would give back the single place of its
    // /24 before the next check.
    const CAcceptPolicy::Decision first = byNetwork.Check(Address("192.0.2.1"));
    EXPECT_EQ(byNetwork.Check(Address("192.0.2.200")).m_verdict, AcceptVerdict::TooManyFromAddress);
    EXPECT_EQ(byNetwork.Check(Address("192.0.3.1")).m_verdict, AcceptVerdict::Admit);
}

} // namespace
