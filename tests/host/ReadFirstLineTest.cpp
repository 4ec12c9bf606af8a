// The first line of a password or key-input file, without its line end.

#include "host/daemon/DaemonOptions.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

TEST(ReadFirstLineTest, GivesTheFirstLineWithoutItsLineEnd)
{
    struct Row {
        const char* pszFault;
        std::string strContent;
        std::string strLine;
    };
    const Row rows[] = {
        {"LF kept", "secret\nsecond line\n", "secret"},
        {"CR of CR LF kept", "secret\r\nsecond line\r\n", "secret"},
        {"last line without line end lost", "secret", "secret"},
        {"empty file reported as unreadable", "", ""},
        {"empty first line skipped", "\nsecond", ""},
        {"only the last CR dropped", "se\rcret\r\r\n", "se\rcret\r"},
        {"blanks trimmed", "  pass word  \n", "  pass word  "},
    };
    CTempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        const std::string strPath = dir.File("line");
        ASSERT_TRUE(WriteTextFile(strPath, row.strContent));
        const std::optional<std::string> strLine = ReadFirstLine(strPath);
        ASSERT_TRUE(strLine.has_value());
        EXPECT_EQ(*strLine, row.strLine);
    }
}

TEST(ReadFirstLineTest, LongLineIsReadWhole)
{
    CTempDir dir;
    const std::string strLong(100000, 'k');
    ASSERT_TRUE(WriteTextFile(dir.File("long"), strLong + "\n"));
    EXPECT_EQ(ReadFirstLine(dir.File("long")), strLong);
}

TEST(ReadFirstLineTest, UnreadablePathGivesNothing)
{
    CTempDir dir;
    struct Row {
        const char* pszFault;
        std::string strPath;
    };
    const Row rows[] = {
        {"missing file read as an empty password", dir.File("missing")},
        // A directory opens for reading on Linux, but reading it fails: an empty password read
        // from it would be taken as the relay password.
        {"directory read as an empty password", dir.Path()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        EXPECT_EQ(ReadFirstLine(row.strPath), std::nullopt);
    }
}
