/*
 * Runs CProfileFile on real files and checks both what it reads and what a write or delete leaves
 * on disk. A test usually puts raw text at m_strPath, makes one change through the profile, then
 * compares lines, exact bytes, mode or inode. The tables hold the finer rules: one for hostile
 * names and values, one for odd line forms, one for writes that must change nothing. Table rows
 * share one path, and each row starts by overwriting the file, so rows do not depend on each
 * other.
 */
#include "settings/ProfileFile.h"

#include "TempProfile.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class ProfileFileTest : public TempProfileTest {
protected:
    // Permission bits of the profile, including setuid, setgid and sticky; the mask drops the file
    // type. A failed stat is recorded as a test failure and yields 0, since info starts zeroed and
    // a fatal ASSERT cannot be used in a function that returns a value.
    mode_t FileMode() const
    {
        struct stat info {};
        EXPECT_EQ(::stat(m_strPath.c_str(), &info), 0);
        return info.st_mode & 07777;
    }
};

// Deleting a section from a file that does not exist counts as success, because the section is
// gone either way. The empty directory also rules out a leftover temporary file.
TEST_F(ProfileFileTest, AbsentFileReadsAsEmptyAndIsNotCreatedByReadsOrDeletes)
{
    CProfileFile profile(m_strPath);
    EXPECT_FALSE(profile.Exists());
    EXPECT_EQ(profile.GetString("Connection", "Port"), "");
    EXPECT_EQ(profile.GetInt("Connection", "Colors", 17), 17);
    EXPECT_TRUE(profile.DeleteSection("127.0.0.1"));
    EXPECT_FALSE(profile.Exists());
    EXPECT_TRUE(DirectoryEntries().empty());
}

TEST_F(ProfileFileTest, WritesKeyEqualsValueWithoutSpaces)
{
    CProfileFile profile(m_strPath);
    ASSERT_TRUE(profile.WriteString("Connection", "Alias", "Vexa Server"));
    ASSERT_TRUE(profile.WriteInt("Connection", "Colors", -12));
    EXPECT_EQ(Lines(), (std::vector<std::string>{"[Connection]", "Alias=Vexa Server", "Colors=-12"}));
    EXPECT_EQ(profile.GetString("Connection", "Alias"), "Vexa Server");
    EXPECT_EQ(profile.GetInt("Connection", "Colors", 0), -12);
}

TEST_F(ProfileFileTest, NamesMatchWithoutRegardToCase)
{
    WriteRaw("[connection]\nPORT=9000\nAfter=1\n");
    CProfileFile profile(m_strPath);
    EXPECT_EQ(profile.GetString("Connection", "Port"), "9000");
    EXPECT_EQ(profile.GetString("CONNECTION", "port"), "9000");

    // A write under other spellings changes the existing key instead of adding one.
    ASSERT_TRUE(profile.WriteString("Connection", "Port", "9001"));
    // The spelling already in the file wins: the header and key keep their case and only the value
    // changes.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"[connection]", "PORT=9001", "After=1"}));
}

TEST_F(ProfileFileTest, ReadsValuesWrittenWithSpacesAroundTheEqualsSign)
{
    WriteRaw("[Connection]\r\nPort = 9000 \r\nIP=\r\n");
    CProfileFile profile(m_strPath);
    EXPECT_EQ(profile.GetString("Connection", "Port"), "9000");
    EXPECT_EQ(profile.GetString("Connection", "IP"), "");
    // The default is for a key that is absent. IP is present but empty, so it reads as 0 and not
    // 5, while the absent Colors key above gave its default of 17.
    EXPECT_EQ(profile.GetInt("Connection", "IP", 5), 0);
}

TEST_F(ProfileFileTest, KeepsOtherSectionsKeysAndComments)
{
    WriteRaw("; written by hand\n"
             "\n"
             "[Other]\n"
             "; about the colour\n"
             "Colour=blue\n"
             "Empty=\n"
             "[Connection]\n"
             "# the port\n"
             "Port=9000\n"
             "Extra=kept\n");
    CProfileFile profile(m_strPath);
    ASSERT_TRUE(profile.WriteString("Connection", "Port", "9001"));
    ASSERT_TRUE(profile.WriteString("New", "Key", "v"));

    // Comments stay in front of the line they describe, and the new section lands after the last
    // key of the file.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"; written by hand", "[Other]", "; about the colour", "Colour=blue",
                                                 "Empty=", "[Connection]", "# the port", "Port=9001", "Extra=kept",
                                                 "[New]", "Key=v"}));
}

TEST_F(ProfileFileTest, KeepsCommentsThatNoSectionOrKeyFollows)
{
    struct CommentCase {
        const char* pszName;
        const char* pszFile;
        std::vector<std::string> expected;
    };
    // When the file has a key, the new section goes between that last key and the closing
    // comments. With comments only, there is nothing to insert after, so the comments stay on top
    // and the section follows them.
    const CommentCase kRows[] = {
        {"comments after the last key",
         "[A]\nx=1\n; tail one\n\n# tail two\n",
         {"[A]", "x=1", "[B]", "k=v", "; tail one", "# tail two"}},
        {"a file of comments only", "; only\n\n; comments", {"; only", "; comments", "[B]", "k=v"}},
        {"blank lines alone are not kept", "[A]\nx=1\n\n\n", {"[A]", "x=1", "[B]", "k=v"}},
    };
    for (const CommentCase& row : kRows) {
        SCOPED_TRACE(row.pszName);
        WriteRaw(row.pszFile);
        CProfileFile profile(m_strPath);
        ASSERT_TRUE(profile.WriteString("B", "k", "v"));
        EXPECT_EQ(Lines(), row.expected);
        // A second write finds the comments where the first one put them.
        ASSERT_TRUE(profile.WriteString("B", "k", "w"));
        std::vector<std::string> expected = row.expected;
        std::replace(expected.begin(), expected.end(), std::string("k=v"), std::string("k=w"));
        EXPECT_EQ(Lines(), expected);
    }
}

// Writing 3 to x leaves a single x line, so no stale 2 can surface later. The repeated y in
// section B stays, because only the key being written is collapsed.
TEST_F(ProfileFileTest, RepeatedKeyReadsTheFirstAndAWriteReplacesAll)
{
    WriteRaw("[A]\nx=1\nx=2\n[B]\ny=1\ny=2\n");
    CProfileFile profile(m_strPath);
    EXPECT_EQ(profile.GetString("A", "x"), "1");
    ASSERT_TRUE(profile.WriteString("A", "x", "3"));
    EXPECT_EQ(Lines(), (std::vector<std::string>{"[A]", "x=3", "[B]", "y=1", "y=2"}));
}

TEST_F(ProfileFileTest, DeleteSectionRemovesOnlyThatSection)
{
    WriteRaw("[Connection]\nPort=9000\n[10.0.0.1]\nServer Name=S\nViewer Name=V\n[Other]\nA=1\n");
    CProfileFile profile(m_strPath);
    ASSERT_TRUE(profile.DeleteSection("10.0.0.1"));
    EXPECT_EQ(Lines(), (std::vector<std::string>{"[Connection]", "Port=9000", "[Other]", "A=1"}));
    EXPECT_EQ(profile.GetString("10.0.0.1", "Server Name"), "");
}

TEST_F(ProfileFileTest, NewProfileIsOwnerOnlyWhateverTheUmask)
{
    const mode_t nOldMask = ::umask(0);
    CProfileFile profile(m_strPath);
    // The result is kept and asserted only after the umask is restored. The umask belongs to the
    // whole process, and a failing ASSERT returns at once, which would leave it at 0 for later
    // tests.
    const bool bWritten = profile.WriteString("Connection", "Port", "9000");
    ::umask(nOldMask);
    ASSERT_TRUE(bWritten);
    EXPECT_EQ(FileMode(), 0600u);
}

TEST_F(ProfileFileTest, ReplacedProfileKeepsItsMode)
{
    WriteRaw("[Connection]\nPort=9000\n");
    // 0640 differs from the 0600 a new profile gets, so the final check can pass only if the mode
    // is carried over from the old file.
    ASSERT_EQ(::chmod(m_strPath.c_str(), 0640), 0);
    CProfileFile profile(m_strPath);
    ASSERT_TRUE(profile.WriteString("Connection", "Port", "9001"));
    EXPECT_EQ(FileMode(), 0640u);
}

TEST_F(ProfileFileTest, ReplacementLeavesNoTemporaryFileBehind)
{
    CProfileFile profile(m_strPath);
    // Each round rewrites the file by way of a new key value, an added section and a removed one.
    // The last round writes 9000 + 4, hence the 9004 below.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(profile.WriteInt("Connection", "Port", 9000 + i));
        ASSERT_TRUE(profile.WriteString("127.0.0.1", "Server Name", "S"));
        ASSERT_TRUE(profile.DeleteSection("127.0.0.1"));
    }
    EXPECT_EQ(DirectoryEntries(), (std::vector<std::string>{"vexa-relayd.INI"}));
    EXPECT_EQ(profile.GetInt("Connection", "Port", 0), 9004);
}

TEST_F(ProfileFileTest, ReplacementGoesThroughASymbolicLink)
{
    const std::string strReal = (m_dir / "real.INI").string();
    {
        std::ofstream out(strReal);
        out << "[Connection]\nPort=9000\n";
    }
    // The link text is relative, so it resolves against the folder of the link and not the working
    // directory of the test.
    ASSERT_EQ(::symlink("real.INI", m_strPath.c_str()), 0);
    CProfileFile profile(m_strPath);
    ASSERT_TRUE(profile.WriteString("Connection", "Port", "9001"));

    struct stat info {};
    // lstat looks at the link itself, where stat would follow it. Renaming a new file over the
    // link path would turn the link into a plain file and leave real.INI at 9000.
    ASSERT_EQ(::lstat(m_strPath.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(CProfileFile(strReal).GetString("Connection", "Port"), "9001");
}

TEST_F(ProfileFileTest, UnreadableProfileIsNotReplaced)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "the superuser reads any file";
    WriteRaw("[Connection]\nPort=9000\nPwd=secret\n");
    ASSERT_EQ(::chmod(m_strPath.c_str(), 0), 0);
    CProfileFile profile(m_strPath);
    // The write has to fail when the old content cannot be read. A rename needs rights on the
    // folder, not on the file, so the system would not prevent a replacement that holds only the
    // new section and loses Port and Pwd.
    EXPECT_FALSE(profile.WriteString("127.0.0.1", "Server Name", "S"));
    // Access is given back so that ReadRaw can open the file for the comparison.
    ASSERT_EQ(::chmod(m_strPath.c_str(), 0600), 0);
    EXPECT_EQ(ReadRaw(), "[Connection]\nPort=9000\nPwd=secret\n");
}

// The three signature bytes stand directly before the bracket. If they were taken as part of the
// line, the header would not be recognised and Port would not be found.
TEST_F(ProfileFileTest, Utf8SignatureIsReadPastAndKept)
{
    WriteRaw("\xEF\xBB\xBF[Connection]\nPort=9000\n");
    CProfileFile profile(m_strPath);
    EXPECT_EQ(profile.GetString("Connection", "Port"), "9000");
    ASSERT_TRUE(profile.WriteString("Connection", "Port", "9001"));
    EXPECT_TRUE(ReadRaw().starts_with("\xEF\xBB\xBF[Connection]"));
    EXPECT_EQ(profile.GetString("Connection", "Port"), "9001");
}

// Whatever text goes in as a value or a name, the file afterwards holds the old lines plus exactly
// one section header and one key line, and the stored port is untouched.
struct ShapeCase {
    const char* pszName;
    std::string strSection;
    std::string strKey;
    std::string strValue;
    std::string strReadBack; // the value as it reads back under the same names
};

const ShapeCase kShapeRows[] = {
    {"CR LF in a value cannot add a section or a key", "10.0.0.1", "Server Name", "x\r\n[Connection]\r\nPort=1",
     "x??[Connection]??Port=1"},
    {"LF alone in a value", "10.0.0.1", "Server Name", "x\nPort=1", "x?Port=1"},
    {"CR alone in a value", "10.0.0.1", "Server Name", "x\rPort=1", "x?Port=1"},
    {"only line breaks", "10.0.0.1", "Viewer Name", "\r\n\r\n", "????"},
    {"equals signs in a value are kept", "10.0.0.1", "Server Name", "a=b=c", "a=b=c"},
    {"comment and bracket characters inside a value are kept", "10.0.0.1", "Server Name", "n;[x]#y", "n;[x]#y"},
    {"a value that starts like a comment", "10.0.0.1", "Server Name", ";not a comment", ";not a comment"},
    {"a value that starts like a section", "10.0.0.1", "Server Name", "[Connection]", "[Connection]"},
    {"text after a NUL byte is not written", "10.0.0.1", "Server Name", std::string("ab\0\nPort=1", 10), "ab"},
    {"closing bracket in a section name", "a]Port=1", "Server Name", "S", "S"},
    {"line break in a section name", "a\r\n[Connection]", "Server Name", "S", "S"},
    {"equals sign in a key name", "10.0.0.1", "Port=1", "S", "S"},
    {"key name that starts like a comment", "10.0.0.1", ";Port", "S", "S"},
    {"key name that starts like a hash comment", "10.0.0.1", " #Port", "S", "S"},
    {"key name that starts like a section", "10.0.0.1", "[Connection]", "S", "S"},
    {"line break in a key name", "10.0.0.1", "a\r\nPort", "S", "S"},
};

TEST_F(ProfileFileTest, WritesCannotChangeTheShapeOfTheProfile)
{
    for (const ShapeCase& row : kShapeRows) {
        SCOPED_TRACE(row.pszName);
        WriteRaw("[Connection]\nPort=9000\n");
        CProfileFile profile(m_strPath);
        ASSERT_TRUE(profile.WriteString(row.strSection, row.strKey, row.strValue));

        const std::vector<std::string> lines = Lines();
        // Two old lines plus one header and one key line. This must be fatal, as the checks below
        // index up to lines[3].
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "[Connection]");
        EXPECT_EQ(lines[1], "Port=9000");
        EXPECT_EQ(lines[2], "[" + CProfileFile::SafeSection(row.strSection) + "]");
        EXPECT_TRUE(lines[3].starts_with(CProfileFile::SafeKey(row.strKey) + "="));
        EXPECT_EQ(profile.GetString("Connection", "Port"), "9000");
        // The lookup uses the raw names, not the cleaned ones, so reading has to map names the
        // same way as writing. DeleteSection below depends on the same mapping.
        EXPECT_EQ(profile.GetString(row.strSection, row.strKey), row.strReadBack);

        // And the record goes away again as a whole.
        ASSERT_TRUE(profile.DeleteSection(row.strSection));
        EXPECT_EQ(Lines(), (std::vector<std::string>{"[Connection]", "Port=9000"}));
    }
}

// A name of blanks only is treated like an empty one. The refusal comes before the file is
// touched, so no profile appears.
TEST_F(ProfileFileTest, KeyWithoutAName)
{
    CProfileFile profile(m_strPath);
    EXPECT_FALSE(profile.WriteString("Connection", "", "x"));
    EXPECT_FALSE(profile.WriteString("Connection", " \t", "x"));
    EXPECT_FALSE(profile.Exists());
}

} // namespace

namespace {

struct ReadCase {
    // An empty section name stands for the keys before the first header.
    const char* pszSection;
    const char* pszKey;
    const char* pszValue;
};

// A file as an editor or another program may have left it, one write to it, the whole file
// afterwards, and what must read the same before and after the write.
struct LineCase {
    const char* pszName;
    // A std::string, as some files contain NUL bytes; their literals carry the s suffix, which
    // keeps the full length where a plain literal would be cut at the first NUL.
    std::string strFile;
    const char* pszSection;
    const char* pszKey;
    const char* pszValue;
    std::string strAfter;
    std::vector<ReadCase> reads;
};

using namespace std::string_literals;

const LineCase kLineRows[] = {
    {"a lone CR ends a comment, it does not hide the key after it",
     "[Connection]\nPort=9000\n; note\rPwd=abc",
     "Connection",
     "Alias",
     "Vexa Server",
     "[Connection]\nPort=9000\n; note\rPwd=abc\nAlias=Vexa Server\n",
     {{"Connection", "Pwd", "abc"}, {"Connection", "Port", "9000"}}},
    {"CR line ends throughout",
     "[Connection]\rPort=9000\r[Other]\rA=1\r",
     "Connection",
     "Pwd",
     "abc",
     "[Connection]\rPort=9000\rPwd=abc\r[Other]\rA=1\r",
     {{"Connection", "Port", "9000"}, {"Other", "A", "1"}}},
    {"CR LF line ends throughout",
     "[Connection]\r\nPort=9000\r\n",
     "Connection",
     "IP",
     "localhost",
     "[Connection]\r\nPort=9000\r\nIP=localhost\r\n",
     {{"Connection", "Port", "9000"}}},
    {"mixed line ends are each kept",
     "[Connection]\r\nPort=9000\nIP=x\r[Other]\nA=1",
     "Connection",
     "Port",
     "9001",
     "[Connection]\r\nPort=9001\nIP=x\r[Other]\nA=1",
     {{"Connection", "IP", "x"}, {"Other", "A", "1"}}},
    {"a header without its bracket is kept and ends the section before it",
     "[Connection]\nPort=9000\n[10.0.0.1\nPwd=forged\n[Other]\nA=1\n",
     "Connection",
     "Pwd",
     "abc",
     "[Connection]\nPort=9000\nPwd=abc\n[10.0.0.1\nPwd=forged\n[Other]\nA=1\n",
     {{"Connection", "Port", "9000"}, {"Other", "A", "1"}, {"10.0.0.1", "Pwd", ""}}},
    {"a NUL byte before the first section",
     "\0\n[Connection]\nPort=9000\n"s,
     "Connection",
     "Pwd",
     "abc",
     "\0\n[Connection]\nPort=9000\nPwd=abc\n"s,
     {{"Connection", "Port", "9000"}}},
    {"a NUL byte inside a key line makes only that line unreadable",
     "[Connection]\nPwd=a\0b\nAlias=A\n"s,
     "Connection",
     "Pwd",
     "abc",
     "[Connection]\nPwd=a\0b\nAlias=A\nPwd=abc\n"s,
     {{"Connection", "Alias", "A"}}},
    {"a key after a UTF-8 signature, before any section",
     "\xEF\xBB\xBFIP=x\n[Connection]\nPort=9000\n",
     "Connection",
     "Pwd",
     "abc",
     "\xEF\xBB\xBFIP=x\n[Connection]\nPort=9000\nPwd=abc\n",
     {{"", "IP", "x"}, {"Connection", "Port", "9000"}}},
    {"a signature at the start of a later line, as joined files have it",
     "[Connection]\n\xEF\xBB\xBFPwd=abc\n",
     "Connection",
     "Port",
     "9000",
     "[Connection]\n\xEF\xBB\xBFPwd=abc\nPort=9000\n",
     {{"Connection", "Pwd", "abc"}}},
    {"a rewritten key keeps what stands before it",
     " \xEF\xBB\xBF C=1\n\t[Connection]\n  Port = 1\n",
     "Connection",
     "Port",
     "9000",
     " \xEF\xBB\xBF C=1\n\t[Connection]\n  Port=9000\n",
     {{"", "C", "1"}}},
    {"a rewritten first key keeps the file's signature",
     "\xEF\xBB\xBFTop=1\n",
     "",
     "Top",
     "2",
     "\xEF\xBB\xBFTop=2\n",
     {}},
    {"a new key before the signature's first line",
     "\xEF\xBB\xBF[Connection]\nPort=9000\n",
     "",
     "Top",
     "1",
     "\xEF\xBB\xBFTop=1\n[Connection]\nPort=9000\n",
     {{"Connection", "Port", "9000"}}},
    {"a line without an equals sign is kept in its place",
     "[Connection]\nPort=9000\njunk\n[Other]\nA=1\n",
     "Connection",
     "Pwd",
     "abc",
     "[Connection]\nPort=9000\njunk\nPwd=abc\n[Other]\nA=1\n",
     {{"Connection", "Port", "9000"}, {"Other", "A", "1"}}},
    {"a key line without a key name is kept",
     "[Connection]\n=9000\n",
     "Connection",
     "Port",
     "9001",
     "[Connection]\n=9000\nPort=9001\n",
     {}},
    {"a comment before a header stays with that header",
     "[A]\nx=1\n; about B\n[B]\ny=1\n",
     "A",
     "z",
     "2",
     "[A]\nx=1\nz=2\n; about B\n[B]\ny=1\n",
     {{"A", "x", "1"}, {"B", "y", "1"}}},
    {"a new section goes after the last key, before closing comments",
     "[A]\r\nx=1\r\n; end\r\n",
     "B",
     "k",
     "v",
     "[A]\r\nx=1\r\n[B]\r\nk=v\r\n; end\r\n",
     {{"A", "x", "1"}}},
    {"a file without a final line end", "[A]\nx=1", "B", "k", "v", "[A]\nx=1\n[B]\nk=v\n", {{"A", "x", "1"}}},
};

// Looks the values up through a profile object of its own, so the answers do not come from the
// object that did the write.
void ExpectReads(const std::string& strPath, const std::vector<ReadCase>& reads)
{
    const CProfileFile profile(strPath);
    for (const ReadCase& read : reads)
        EXPECT_EQ(profile.GetString(read.pszSection, read.pszKey), read.pszValue)
            << read.pszSection << "/" << read.pszKey;
}

} // namespace

TEST_F(ProfileFileTest, ReaderAndRewriteAgreeOnEveryLine)
{
    for (const LineCase& row : kLineRows) {
        SCOPED_TRACE(row.pszName);
        WriteRaw(row.strFile);
        // The same reads run before and after the write. The first pass shows that the reader
        // understands the file as given, so a failure in the second pass points to the rewrite.
        ExpectReads(m_strPath, row.reads);
        CProfileFile profile(m_strPath);
        ASSERT_TRUE(profile.WriteString(row.pszSection, row.pszKey, row.pszValue));
        EXPECT_EQ(ReadRaw(), row.strAfter);
        ExpectReads(m_strPath, row.reads);
        EXPECT_EQ(profile.GetString(row.pszSection, row.pszKey), row.pszValue);
    }
}

TEST_F(ProfileFileTest, DeletingASectionKeepsItsNeighboursAsTheyAre)
{
    WriteRaw("[Connection]\r\nPort=9000\r\n[10.0.0.1]\r\nServer Name=S\r\nViewer Name=V\r\n; next\r\n[broken\r\nA=1\r\n"
             "[10.0.0.1]\r\nServer Name=T\r\n");
    CProfileFile profile(m_strPath);
    ASSERT_TRUE(profile.DeleteSection("10.0.0.1"));
    EXPECT_EQ(ReadRaw(), "[Connection]\r\nPort=9000\r\n; next\r\n[broken\r\nA=1\r\n");
}

struct UnchangedCase {
    const char* pszName;
    std::string strFile;
    const char* pszSection;
    const char* pszKey;
    const char* pszValue;
};

// Values are compared without the blanks around them, so writing " Vexa Server\t" over "Vexa
// Server" is no change, and neither is a stored "Alias = Vexa Server ". For a repeated key only
// the first value counts: writing 1 over x=1, x=2 leaves both lines, whereas a different value
// would collapse them into one.
const UnchangedCase kUnchangedRows[] = {
    {"a value written with blanks around it", "[Connection]\nAlias=Vexa Server\n", "Connection", "Alias",
     " Vexa Server\t"},
    {"a value stored with blanks around it", "[Connection]\nAlias = Vexa Server \n", "Connection", "Alias",
     "Vexa Server"},
    {"CR line ends", "[Connection]\rPort=9000\rIP=localhost\r", "Connection", "Port", "9000"},
    {"CR LF line ends", "[Connection]\r\nPort=9000\r\n", "Connection", "Port", "9000"},
    {"names in another case", "[connection]\nPORT=9000\n", "Connection", "Port", "9000"},
    {"a repeated key whose first value is the same", "[A]\nx=1\nx=2\n", "A", "x", "1"},
    {"behind a malformed line", "junk\n\0\n[A\n[Connection]\nPort=9000\n"s, "Connection", "Port", "9000"},
};

TEST_F(ProfileFileTest, WritingTheValueAlreadyThereWritesNothing)
{
    for (const UnchangedCase& row : kUnchangedRows) {
        SCOPED_TRACE(row.pszName);
        WriteRaw(row.strFile);
        struct stat before {};
        ASSERT_EQ(::stat(m_strPath.c_str(), &before), 0);
        CProfileFile profile(m_strPath);
        // Twice: the first write must not leave a form that the second one rewrites either.
        ASSERT_TRUE(profile.WriteString(row.pszSection, row.pszKey, row.pszValue));
        ASSERT_TRUE(profile.WriteString(row.pszSection, row.pszKey, row.pszValue));
        struct stat after {};
        ASSERT_EQ(::stat(m_strPath.c_str(), &after), 0);
        // A replacement is a new file renamed over the old one: a new inode.
        EXPECT_EQ(after.st_ino, before.st_ino) << "the profile was replaced";
        // The bytes are compared as well, because a rewrite in place would keep the inode.
        EXPECT_EQ(ReadRaw(), row.strFile);
    }
}
