// One table names the kinds for traces and for metrics.

#include "wire/KindNames.h"
#include "wire/Packet.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

// A label is its constant's name without "PK_", in lower case, and only the ten kinds have names.
TEST(KindNamesTest, EachKindHasBothNamesAndNothingElseHasOne)
{
    for (unsigned nKind = 0; nKind < 256; ++nKind) {
        const char* pszConstant = KindConstantName(static_cast<uint8_t>(nKind));
        const char* pszLabel = KindLabel(static_cast<uint8_t>(nKind));
        ASSERT_EQ(pszConstant != nullptr, IsKnownKind(static_cast<uint8_t>(nKind))) << nKind;
        ASSERT_EQ(pszLabel != nullptr, IsKnownKind(static_cast<uint8_t>(nKind))) << nKind;
        if (!pszConstant)
            continue;
        std::string strExpected = std::string(pszConstant).substr(3);
        for (char& c : strExpected)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(std::string(pszConstant).substr(0, 3), "PK_");
        EXPECT_EQ(pszLabel, strExpected);
    }
    EXPECT_STREQ(KindConstantName(PK_SERVER_DATA), "PK_SERVER_DATA");
}
