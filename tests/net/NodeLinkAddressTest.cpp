// The addresses node links listen at and dial: numeric only, and read back as they were written.
#include "net/NodeLinkAddress.h"

#include <gtest/gtest.h>

// Parses node addresses and compares the text made from the result with the input, then checks
// that malformed ones are refused with an error text.
TEST(NodeLinkAddress, NumericAddressesAndPortsAreReadAndWrittenBack)
{
    // Each text is already in its shortest usual form, since the comparison is exact. Both ends of
    // the port range, 0 and 65535, are covered for one family or the other.
    for (const char* pszText : {"192.0.2.5:7000", "0.0.0.0:0", "[2001:db8::5]:7000", "[::]:65535", "127.0.0.1:1"}) {
        SCOPED_TRACE(pszText);
        NodeAddress address;
        std::string strError;
        ASSERT_TRUE(ParseNodeAddress(pszText, address, strError)) << strError;
        EXPECT_EQ(NodeAddressText(reinterpret_cast<const sockaddr*>(&address.m_address)), pszText);
    }
}

TEST(NodeLinkAddress, AnythingElseIsRefusedWithAReason)
{
    struct Case {
        const char* pszName;
        const char* pszText;
    };
    const Case cases[] = {
        {"no port", "192.0.2.5"},
        {"empty port", "192.0.2.5:"},
        {"port past 65535", "192.0.2.5:65536"},
        {"port with a sign", "192.0.2.5:+80"},
        {"port with trailing text", "192.0.2.5:80x"},
        {"a host name, which would block the link thread", "node-b.example:7000"},
        {"IPv6 without brackets", "2001:db8::5:7000"},
        {"IPv4 in brackets", "[192.0.2.5]:7000"},
        {"empty", ""},
    };
    // Every case starts with an empty strError, so a text found afterwards must come from this
    // refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        NodeAddress address;
        std::string strError;
        EXPECT_FALSE(ParseNodeAddress(c.pszText, address, strError));
        EXPECT_FALSE(strError.empty());
    }
}
