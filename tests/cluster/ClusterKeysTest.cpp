// Keys never carry a name, values give back exactly what was written, and a value that does not
// parse whole is refused.
#include "cluster/ClusterKeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string EveryByte()
{
    std::string str;
    for (int n = 1; n < 256; ++n)
        str.push_back(static_cast<char>(n));
    return str;
}

// A value of this version with these fields, as the encoder lays them out.
std::string RawValue(const std::vector<std::string>& fields)
{
    std::string strValue(1, '\x01');
    for (const std::string& strField : fields) {
        const uint32_t nLength = static_cast<uint32_t>(strField.size());
        for (int nShift = 24; nShift >= 0; nShift -= 8)
            strValue.push_back(static_cast<char>((nLength >> nShift) & 0xff));
        strValue += strField;
    }
    return strValue;
}

bool KeyCharactersAllowed(const std::string& strKey)
{
    for (char c : strKey)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '.'))
            return false;
    return true;
}

} // namespace

TEST(ClusterKeysTest, HostileNamesMakePlainKeysAndComeBackWhole)
{
    const std::vector<std::string> names{
        "a", ".", "*", ">", "a.b.*.>", std::string("\0x", 2), EveryByte(), std::string(65536, '>'), "",
    };
    std::vector<std::string> keys;
    for (const std::string& strName : names) {
        for (int32_t nRole : {0, 1, -7}) {
            const std::string strKey = ClaimKey(nRole, strName);
            EXPECT_EQ(strKey.size(), 66u);
            EXPECT_TRUE(KeyCharactersAllowed(strKey)) << strKey;
            EXPECT_EQ(KeyClass(strKey), nRole == 0 ? RecordClass::Server : RecordClass::Viewer);
            keys.push_back(strKey);
        }
        for (int32_t nRole : {0, 1, -7, INT32_MIN, INT32_MAX}) {
            const auto claim = DecodeClaim(EncodeClaim({"node.*>", strName, nRole}));
            ASSERT_TRUE(claim);
            EXPECT_EQ(claim->m_strName, strName);
            EXPECT_EQ(claim->m_strNode, "node.*>");
            EXPECT_EQ(claim->m_nRole, nRole);
        }
    }
    // Server and viewer claims of one name are two records; two names, two keys.
    EXPECT_NE(ClaimKey(0, "x"), ClaimKey(1, "x"));
    EXPECT_NE(ClaimKey(1, "x"), ClaimKey(1, "y"));
    EXPECT_EQ(ClaimKey(1, "x"), ClaimKey(5, "x"));
}

TEST(ClusterKeysTest, HeartbeatComesBackWhole)
{
    const HeartbeatValue value{EveryByte(), "[2001:db8::5]:7000", 1766714000123, UINT64_MAX};
    const auto decoded = DecodeHeartbeat(EncodeHeartbeat(value));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->m_strNode, value.m_strNode);
    EXPECT_EQ(decoded->m_strLinkAddress, value.m_strLinkAddress);
    EXPECT_EQ(decoded->m_nStartMs, value.m_nStartMs);
    EXPECT_EQ(decoded->m_nCounter, value.m_nCounter);
}

TEST(ClusterKeysTest, RefusesValuesThatDoNotParseWhole)
{
    const std::string strGood = EncodeClaim({"node", "name", 1});
    EXPECT_EQ(strGood, RawValue({"node", "name", "1"}));
    std::string strLong = strGood;
    strLong[1 + 3] = static_cast<char>(0x7f); // the node's length past the end
    const std::vector<std::string> bad{
        "",      strGood.substr(0, strGood.size() - 1),  strGood + "x", std::string(1, '\x02') + strGood.substr(1),
        strLong, std::string("\x01\xff\xff\xff\xff", 5),
    };
    for (const std::string& strValue : bad)
        EXPECT_FALSE(DecodeClaim(strValue)) << testing::PrintToString(strValue);
    const std::string strBeat = EncodeHeartbeat({"n", "a:1", 5, 6});
    EXPECT_FALSE(DecodeHeartbeat(strGood));
    EXPECT_FALSE(DecodeHeartbeat(strBeat.substr(0, strBeat.size() - 1)));
    // Numbers that do not fit, or are not digits: a heartbeat's start (64 bits), a claim's role
    // (32 bits, signed).
    for (const char* pszNumber : {"18446744073709551616", "12a", "", "-"}) {
        EXPECT_FALSE(DecodeHeartbeat(RawValue({"n", "a", pszNumber, "1"}))) << pszNumber;
        EXPECT_FALSE(DecodeClaim(RawValue({"n", "a", pszNumber}))) << pszNumber;
    }
    for (const char* pszRole : {"2147483648", "-2147483649", "1-", "+1", "99999999999"})
        EXPECT_FALSE(DecodeClaim(RawValue({"n", "a", pszRole}))) << pszRole;
    EXPECT_TRUE(DecodeClaim(RawValue({"n", "a", "-2147483648"})));
    EXPECT_FALSE(KeyClass("s.abc"));
    EXPECT_FALSE(KeyClass("x." + std::string(64, 'a')));
    EXPECT_FALSE(KeyClass("s." + std::string(63, 'a') + "G"));
}
