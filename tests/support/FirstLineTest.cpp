// The first line of a password or key-input file, without its line end.

#include "support/FirstLine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

// Gives each test a temporary folder of its own, so runs side by side do not share a file.
class FirstLineTest : public ::testing::Test {
protected:
    // mkdtemp writes the unique name over the X's in m_szDir, so File() is right only after this
    // call.
    void SetUp() override { ASSERT_NE(mkdtemp(m_szDir), nullptr); }
    void TearDown() override
    {
        // The file goes first because rmdir takes only an empty folder. If a test wrote no file,
        // this fails without harm.
        std::remove(File().c_str());
        rmdir(m_szDir);
    }
    std::string File() const { return std::string(m_szDir) + "/line"; }
    void Write(const std::string& strContent) const
    {
        // Binary mode keeps CR and LF as given, and trunc drops the previous row's content. The
        // temporary stream closes at the end of the statement, so the bytes are in the file before
        // it is read.
        std::ofstream(File(), std::ios::binary | std::ios::trunc) << strContent;
    }

    char m_szDir[32] = "/tmp/vexa-firstline-XXXXXX";
};

TEST_F(FirstLineTest, GivesTheFirstLineWithoutItsLineEnd)
{
    struct Row {
        const char* pszFault;
        std::string strContent;
        std::string strLine;
    };
    // An empty file is a valid empty line, not an error. In the row with several CRs the line ends
    // at the LF and loses one CR: "se\rcret\r\r" gives "se\rcret\r".
    const Row rows[] = {
        {"LF kept", "secret\nsecond line\n", "secret"},
        {"CR of CR LF kept", "secret\r\nsecond line\r\n", "secret"},
        {"last line without line end lost", "secret", "secret"},
        {"empty file reported as unreadable", "", ""},
        {"empty first line skipped", "\nsecond", ""},
        {"only the last CR dropped", "se\rcret\r\r\n", "se\rcret\r"},
        {"blanks trimmed", "  pass word  \n", "  pass word  "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        Write(row.strContent);
        const std::optional<std::string> strLine = ReadFirstLine(File());
        ASSERT_TRUE(strLine.has_value());
        EXPECT_EQ(*strLine, row.strLine);
    }
}

TEST_F(FirstLineTest, LongLineIsReadWhole)
{
    const std::string strLong(100000, 'k');
    Write(strLong + "\n");
    EXPECT_EQ(ReadFirstLine(File()), strLong);
}

TEST_F(FirstLineTest, UnreadablePathGivesNothing)
{
    struct Row {
        const char* pszFault;
        std::string strPath;
    };
    const Row rows[] = {
        {"missing file read as an empty password", File() + ".missing"},
        // A directory opens for reading on Linux, but reading it fails: an empty password read
        // from it would be taken as the relay password.
        {"directory read as an empty password", m_szDir},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        // nullopt differs from an empty string, which is what an empty file gives.
        EXPECT_EQ(ReadFirstLine(row.strPath), std::nullopt);
    }
}

} // namespace
