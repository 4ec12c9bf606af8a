/*
 * Checks how text becomes a list of address ranges and which addresses that list then holds.
 * Tables of rows drive the matching and the refusals: each row is parsed afresh, then either asked
 * about one address or expected to fail with a message naming the line. The remaining tests cover
 * layout around entries, the text form of single addresses, and a list of thousands of ranges
 * probed at its edges. IPv4 addresses and their IPv6-mapped forms are expected to be equal
 * throughout.
 */
#include "net/AccessList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// On a parse failure the test is marked failed but goes on with an empty list, so the remaining
// rows of a table still run.
CAccessList ParseOrFail(const std::string& strText)
{
    std::string strError;
    auto list = CAccessList::Parse(strText, strError);
    EXPECT_TRUE(list.has_value()) << strError;
    return list.value_or(CAccessList());
}

IpAddress Address(const std::string& strText)
{
    auto address = IpAddress::FromText(strText);
    EXPECT_TRUE(address.has_value()) << strText;
    return address.value_or(IpAddress());
}

struct MatchCase {
    const char* pszName;
    const char* pszList;
    const char* pszAddress;
    bool bContained;
};

TEST(AccessListTest, MatchesAddressesAndRanges)
{
    const std::vector<MatchCase> cases = {
        {"a single IPv4 address", "192.0.2.7", "192.0.2.7", true},
        {"its neighbour", "192.0.2.7", "192.0.2.8", false},
        {"inside a /24", "192.0.2.0/24", "192.0.2.255", true},
        {"just past a /24", "192.0.2.0/24", "192.0.3.0", false},
        {"a /8 written with host bits", "10.1.2.3/8", "10.200.0.1", true},
        {"an odd prefix, inside", "198.51.100.0/23", "198.51.101.9", true},
        {"an odd prefix, outside", "198.51.100.0/23", "198.51.102.0", false},
        {"/0 holds every IPv4 address", "0.0.0.0/0", "203.0.113.1", true},
        {"/0 of IPv4 holds no IPv6 address", "0.0.0.0/0", "2001:db8::1", false},
        {"/32 is the one address", "203.0.113.9/32", "203.0.113.9", true},
        {"a single IPv6 address", "2001:db8::1", "2001:db8::1", true},
        {"an IPv6 range", "2001:db8::/32", "2001:db8:ffff::1", true},
        {"outside an IPv6 range", "2001:db8::/32", "2001:db9::1", false},
        {"::/0 holds every IPv6 address", "::/0", "fe80::1", true},
        {"::/0 holds no IPv4 address", "::/0", "127.0.0.1", false},
        {"an IPv4 entry holds its mapped form", "127.0.0.2", "::ffff:127.0.0.2", true},
        {"a mapped entry holds the IPv4 form", "::ffff:127.0.0.0/104", "127.9.9.9", true},
        {"a mapped entry is not its neighbour", "::ffff:127.0.0.0/104", "128.0.0.1", false},
        {"the IPv6 loopback", "::1", "::1", true},
        {"IPv6 loopback is not IPv4 loopback", "::1", "127.0.0.1", false},
        {"one of several lines", "192.0.2.1\n10.0.0.0/8\n2001:db8::/48\n", "10.3.3.3", true},
        {"an empty list holds nothing", "", "192.0.2.1", false},
        {"a list saved with a signature lost its first entry",
         "\xEF\xBB\xBF"
         "192.0.2.7\n",
         "192.0.2.7", true},
    };
    for (const MatchCase& c : cases) {
        const CAccessList list = ParseOrFail(c.pszList);
        EXPECT_EQ(list.Contains(Address(c.pszAddress)), c.bContained) << c.pszName;
    }
}

TEST(AccessListTest, CommentsBlanksAndLineEndsAreNotEntries)
{
    const CAccessList list = ParseOrFail("# office\n"
                                         "\n"
                                         "   192.0.2.1   # the gateway\r\n"
                                         "\t2001:db8::1\t\n"
                                         "#10.0.0.0/8\n"
                                         "198.51.100.0/24"); // no line end at the end
    // The gateway, the IPv6 address and the last line make 3; the range behind the comment sign
    // must not count.
    EXPECT_EQ(list.RangeCount(), 3u);
    EXPECT_TRUE(list.Contains(Address("192.0.2.1")));
    EXPECT_TRUE(list.Contains(Address("2001:db8::1")));
    EXPECT_TRUE(list.Contains(Address("198.51.100.99")));
    EXPECT_FALSE(list.Contains(Address("10.0.0.1")));
}

// The expected error is a part of the message, so a row may give just the line number or the full
// wording.
struct BadCase {
    const char* pszName;
    const char* pszText;
    const char* pszError;
};

TEST(AccessListTest, ABadLineFailsTheWholeListAndIsNamed)
{
    // Must outlive the table, which keeps a bare pointer into this string.
    const std::string strHuge(200, '1');
    const std::vector<BadCase> cases = {
        {"a host name", "192.0.2.1\nexample.org\n", "line 2: not an address or range: example.org"},
        {"an IPv4 prefix over 32", "192.0.2.0/33", "line 1: not an address or range: 192.0.2.0/33"},
        {"an IPv6 prefix over 128", "2001:db8::/129", "line 1"},
        {"a mapped prefix under 96", "::ffff:10.0.0.0/95", "line 1"},
        {"an empty prefix", "192.0.2.0/", "line 1"},
        {"a negative prefix", "192.0.2.0/-1", "line 1"},
        {"a prefix with trailing text", "192.0.2.0/24x", "line 1"},
        {"two entries on a line", "192.0.2.1 192.0.2.2", "line 1"},
        {"a short IPv4 form", "10.1", "line 1"},
        {"an address with a port", "192.0.2.1:80", "line 1"},
        {"a huge line", strHuge.c_str(), "line 1"},
        {"after comments and blanks", "# a\n\n# b\n300.1.1.1\n", "line 4: not an address or range: 300.1.1.1"},
    };
    for (const BadCase& c : cases) {
        // New for each row, so a message left from an earlier row cannot satisfy the search.
        std::string strError;
        EXPECT_FALSE(CAccessList::Parse(c.pszText, strError).has_value()) << c.pszName;
        EXPECT_NE(strError.find(c.pszError), std::string::npos) << c.pszName << ": " << strError;
    }
}

TEST(AccessListTest, AddressesReadFromTextAndWrittenBack)
{
    EXPECT_EQ(Address("192.0.2.1").ToText(), "192.0.2.1");
    EXPECT_EQ(Address("2001:DB8:0::1").ToText(), "2001:db8::1");
    EXPECT_EQ(Address("::ffff:192.0.2.1").ToText(), "192.0.2.1");
    EXPECT_EQ(Address("::ffff:192.0.2.1"), Address("192.0.2.1"));
    EXPECT_FALSE(IpAddress::FromText("").has_value());
    // Unlike a line of a list, a single address may have no blanks around it.
    EXPECT_FALSE(IpAddress::FromText("192.0.2.1 ").has_value());
    // The length 11 is 9 characters of address, the zero byte and the "x". Reading it as a C
    // string would stop at the zero byte and accept it.
    EXPECT_FALSE(IpAddress::FromText(std::string("192.0.2.1\0x", 11)).has_value());
}

} // namespace

namespace {

// Many ranges of many lengths: every listed range still holds its addresses and nothing else.
TEST(AccessListTest, ALargeListStillMatchesExactly)
{
    std::string strText;
    for (int i = 0; i < 5000; ++i)
        strText += "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24\n";
    // The decimal digits are read as hexadecimal groups; the highest one listed is 199, so 200 is
    // not covered.
    for (int i = 0; i < 200; ++i)
        strText += "2001:db8:" + std::to_string(i) + "::/48\n";
    strText += "192.0.2.128/25\n192.0.2.128/25\n";
    std::string strError;
    const auto list = CAccessList::Parse(strText, strError);
    ASSERT_TRUE(list.has_value()) << strError;
    // 5000 + 200 + 2: the repeated /25 is counted twice, not merged.
    EXPECT_EQ(list->RangeCount(), 5202u);
    EXPECT_TRUE(list->Contains(IpAddress::FromText("10.19.249.77").value()));
    EXPECT_FALSE(list->Contains(IpAddress::FromText("10.20.0.1").value()));
    EXPECT_TRUE(list->Contains(IpAddress::FromText("2001:db8:199:ffff::1").value()));
    EXPECT_FALSE(list->Contains(IpAddress::FromText("2001:db8:200::1").value()));
    EXPECT_TRUE(list->Contains(IpAddress::FromText("192.0.2.200").value()));
    // The /25 starts at .128, so this is the address just below it.
    EXPECT_FALSE(list->Contains(IpAddress::FromText("192.0.2.127").value()));
}

} // namespace
