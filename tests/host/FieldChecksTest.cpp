// The checks of the port and password fields: the operator's exact messages, and the port taken
// only when the whole text is an acceptable number.

#include "host/FieldChecks.h"
#include "host/RelayController.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds CheckPortText and CheckPassword tables of edge cases and compares the message each
// returns, where null means accepted. CheckPortText also hands back the port through its second
// argument, which a refused text must leave as it was. Each row names the mistake it would expose,
// and that name is the trace printed when the row fails.
struct PortRow {
    const char* pszFault; // what a wrong check would do with this text
    std::string strText;
    const char* pszMessage; // null: accepted
    uint32_t nPort;         // the port taken when accepted
};

} // namespace

TEST(FieldChecksTest, PortTextGivesTheOperatorsMessageOrThePort)
{
    // The two messages part at 32 bits: 4294967295 still counts as a number out of range, while
    // 4294975666, which is 2^32 + 8370 and would wrap to a valid port, is not taken as a number.
    // 74906 cut to 16 bits would be 9370, also a valid port. Leading zeros alone are no reason to
    // refuse, as 08370 shows.
    const PortRow rows[] = {
        {"empty field taken as 0 or as a port", "", kPortNotNumberText, 0},
        {"letters taken as 0", "abc", kPortNotNumberText, 0},
        {"trailing letters dropped as a leading number would be", "12ab", kPortNotNumberText, 0},
        {"sign accepted", "-8370", kPortNotNumberText, 0},
        {"eleven digits wrap around into range", "4294975666", kPortNotNumberText, 0},
        {"many digits overflow into range", "00000000000000000000008370000000000000", kPortNotNumberText, 0},
        {"lower bound off by one", "1024", kPortRangeText, 0},
        {"upper bound off by one", "65536", kPortRangeText, 0},
        {"zero accepted", "0", kPortRangeText, 0},
        {"range compared unsigned, or value cut to 16 bits", "4294967295", kPortRangeText, 0},
        {"value cut to 16 bits lands in range", "74906", kPortRangeText, 0},
        {"lowest port refused", "1025", nullptr, 1025},
        {"highest port refused", "65535", nullptr, 65535},
        {"default port refused", "8370", nullptr, 8370},
        {"leading zeros refused", "08370", nullptr, 8370},
        {"blanks around the number refused", " 9000 ", nullptr, 9000},
    };
    for (const PortRow& row : rows) {
        SCOPED_TRACE(std::string(row.pszFault) + ": \"" + row.strText + "\"");
        // A marker that no row expects as its port: it shows both that an accepted text overwrites
        // the value and that a refused one does not touch it.
        uint32_t nPort = 4242;
        const char* pszMessage = CheckPortText(row.strText, nPort);
        if (row.pszMessage == nullptr) {
            EXPECT_EQ(pszMessage, nullptr);
            EXPECT_EQ(nPort, row.nPort);
        } else {
            ASSERT_NE(pszMessage, nullptr);
            EXPECT_STREQ(pszMessage, row.pszMessage);
            EXPECT_EQ(nPort, 4242u) << "a refused text must leave the port alone";
        }
    }
}

TEST(FieldChecksTest, PortMessagesAreTheOperatorsTexts)
{
    // Spelled out here because the port table compares against the constants themselves and would
    // still pass if their wording changed.
    EXPECT_STREQ(kPortNotNumberText, "Enter a positive integer.");
    EXPECT_STREQ(kPortRangeText, "Enter an integer between 1025 and 65535.");
    EXPECT_STREQ(kPasswordLengthText, "Enter no more than 255 characters.");
}

TEST(FieldChecksTest, PasswordOfUpTo255BytesIsAccepted)
{
    struct Row {
        const char* pszFault;
        size_t nLength;
        bool bAccepted;
    };
    const Row rows[] = {
        {"empty password refused", 0, true},
        {"limit counted exclusive", 255, true},
        {"limit off by one", 256, false},
        {"long password accepted", 4096, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        const char* pszMessage = CheckPassword(std::string(row.nLength, 'p'));
        if (row.bAccepted)
            EXPECT_EQ(pszMessage, nullptr);
        else
            EXPECT_STREQ(pszMessage, "Enter no more than 255 characters.");
    }
}

TEST(FieldChecksTest, PasswordLengthCountsBytesNotCharacters)
{
    // 128 two-byte characters: 256 bytes, one over the field's limit.
    std::string strPassword;
    // A check that counted characters would see 128 here and accept the password.
    for (int i = 0; i < 128; ++i)
        strPassword += "\xC3\xA9";
    EXPECT_STREQ(CheckPassword(strPassword), kPasswordLengthText);
}
