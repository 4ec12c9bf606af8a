// The operator's listening addresses: numeric IPv4, IPv6 in brackets when a port follows.

#include "net/ListenSet.h"

#include <gtest/gtest.h>

namespace {

TEST(ListenAddressTest, FormsAnOperatorWrites)
{
    // Without brackets, every colon of an IPv6 address belongs to the address, so "::1" has no
    // port. Brackets are for IPv6 only, and a port must be plain digits: 65535 is the highest
    // accepted, and a sign or an empty port is refused.
    const struct {
        const char* pszText;
        const char* pszHost; // null: refused
        std::optional<uint16_t> nPort;
    } cases[] = {
        {"0.0.0.0", "0.0.0.0", std::nullopt},
        {"192.0.2.1:8370", "192.0.2.1", 8370},
        {"[::]:8370", "::", 8370},
        {"[::1]", "::1", std::nullopt},
        {"::1", "::1", std::nullopt},
        {"2001:db8::7", "2001:db8::7", std::nullopt},
        {"[2001:db8::7]:65535", "2001:db8::7", 65535},
        {"localhost", nullptr, std::nullopt},
        {"192.0.2.1:1024", nullptr, std::nullopt},
        {"192.0.2.1:65536", nullptr, std::nullopt},
        {"192.0.2.1:+9000", nullptr, std::nullopt},
        {"[::1]9000", nullptr, std::nullopt},
        {"[::1]:", nullptr, std::nullopt},
        {"[192.0.2.1]", nullptr, std::nullopt},
        {"", nullptr, std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.pszText);
        std::string strError;
        const auto address = ParseListenAddress(row.pszText, strError);
        if (!row.pszHost) {
            EXPECT_FALSE(address.has_value());
            // A refusal must also leave a message that can be shown to the operator.
            EXPECT_FALSE(strError.empty());
            continue;
        }
        // Stops here on failure, because the lines below dereference the result.
        ASSERT_TRUE(address.has_value()) << strError;
        EXPECT_EQ(address->m_strHost, row.pszHost);
        EXPECT_EQ(address->m_nPort, row.nPort);
    }
    // The way back to text puts the brackets in again for IPv6, so the port's colon stays
    // distinct.
    EXPECT_EQ(ListenAddressText("::1", 8370), "[::1]:8370");
    EXPECT_EQ(ListenAddressText("127.0.0.1", 8370), "127.0.0.1:8370");
}

} // namespace
