// A named file read whole: only a regular file, only up to a limit, and never a wait on what the
// path turned out to be.

#include "support/RegularFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

class RegularFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(mkdtemp(m_szDir), nullptr); }
    void TearDown() override
    {
        for (const char* pszName : {"file", "fifo", "zero", "dir"}) {
            std::remove(Path(pszName).c_str());
            rmdir(Path(pszName).c_str());
        }
        rmdir(m_szDir);
    }
    std::string Path(const char* pszName) const { return std::string(m_szDir) + "/" + pszName; }
    void Write(const std::string& strContent) const
    {
        std::ofstream(Path("file"), std::ios::binary | std::ios::trunc) << strContent;
    }

    char m_szDir[32] = "/tmp/vexa-regular-XXXXXX";
};

TEST_F(RegularFileTest, ARegularFileWithinTheLimitIsReadWhole)
{
    struct Row {
        const char* pszFault;
        std::string strContent;
    };
    const Row rows[] = {
        {"empty file refused", ""},
        {"file of exactly the limit refused", std::string(64, 'x')},
        {"bytes past a NUL lost", std::string("a\0b\n", 4)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        Write(row.strContent);
        std::string strWhy;
        const auto file = ReadRegularFile(Path("file"), 64, strWhy);
        ASSERT_TRUE(file.has_value()) << strWhy;
        EXPECT_EQ(file->m_strText, row.strContent);
        EXPECT_EQ(file->m_status.st_size, static_cast<off_t>(row.strContent.size()));
    }
}

TEST_F(RegularFileTest, WhatIsNotARegularFileWithinTheLimitIsRefusedWithItsReason)
{
    Write(std::string(65, 'x'));
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", Path("zero").c_str()), 0);
    struct Row {
        const char* pszFault;
        std::string strPath;
        std::string strWhy;
    };
    const Row rows[] = {
        {"file past the limit read", Path("file"), "it is larger than 64 bytes"},
        {"directory read", Path("dir"), "it is a directory, not a regular file"},
        // Opened without O_NONBLOCK, this would wait for a writer and the test would never end.
        {"FIFO opened and waited on", Path("fifo"), "it is a FIFO, not a regular file"},
        // Its size is 0, so a check of the size alone lets an endless read through.
        {"device of size 0 read without end", Path("zero"), "it is a character device, not a regular file"},
        {"missing file read", Path("missing"), "No such file or directory"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        std::string strWhy;
        EXPECT_FALSE(ReadRegularFile(row.strPath, 64, strWhy).has_value());
        EXPECT_EQ(strWhy, row.strWhy);
    }
}

// The size at the open is only a hint: /proc files say 0 and hold more, and a file may grow while
// it is read. The read stops at the limit all the same.
TEST_F(RegularFileTest, AFileLargerThanItsSizeSaysIsStoppedAtTheLimit)
{
    std::string strWhy;
    const auto small = ReadRegularFile("/proc/self/status", 1 << 20, strWhy);
    ASSERT_TRUE(small.has_value()) << strWhy;
    EXPECT_EQ(small->m_status.st_size, 0);
    EXPECT_NE(small->m_strText.find("Pid:"), std::string::npos);
    EXPECT_FALSE(ReadRegularFile("/proc/self/status", 16, strWhy).has_value());
    EXPECT_EQ(strWhy, "it is larger than 16 bytes");
}

} // namespace
