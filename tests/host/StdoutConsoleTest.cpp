// The daemon's console: its fields, its messages and the server-list lines it prints.

#include "host/daemon/StdoutConsole.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// Lets unique_ptr close the stream; a file from tmpfile is deleted by the system when it is
// closed.
struct FileCloser {
    void operator()(std::FILE* pFile) const { std::fclose(pFile); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Returns all that was written to the stream so far. The flush and rewind are needed because the
// console writes through the same FILE. Reading runs to the end of the file, so later output is
// appended and the next call returns the old text as well.
std::string Contents(std::FILE* pFile)
{
    std::fflush(pFile);
    std::rewind(pFile);
    std::string strText;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pFile))
        strText.append(buffer, n);
    return strText;
}

class CStdoutConsoleTest : public ::testing::Test {
protected:
    FilePtr m_pOut{std::tmpfile()};
    FilePtr m_pErr{std::tmpfile()};
    // Declared after the two files because it is built from their raw pointers and must be
    // destroyed before they are closed.
    CStdoutConsole m_console{m_pOut.get(), m_pErr.get()};

    std::string Out() { return Contents(m_pOut.get()); }
    std::string Err() { return Contents(m_pErr.get()); }
};

} // namespace

TEST_F(CStdoutConsoleTest, FieldsHoldWhatWasShownUntilTheCommandLineReplacesThem)
{
    m_console.ShowSettings(9000, "from profile");
    uint32_t nPort = 0;
    std::string strPassword;
    ASSERT_TRUE(m_console.ReadSettings(nPort, strPassword));
    EXPECT_EQ(nPort, 9000u);
    EXPECT_EQ(strPassword, "from profile");

    m_console.SetPortText("9001");
    m_console.SetPasswordText("from file");
    ASSERT_TRUE(m_console.ReadSettings(nPort, strPassword));
    EXPECT_EQ(nPort, 9001u);
    EXPECT_EQ(strPassword, "from file");
    EXPECT_EQ(Err(), "");
}

TEST_F(CStdoutConsoleTest, RefusedFieldsPrintTheOperatorsMessage)
{
    struct Row {
        const char* pszFault;
        std::string strPort;
        std::string strPassword;
        const char* pszMessage;
        // A refused port still hands the password over, while a refused password stops the reading
        // before the port is looked at.
        bool bPasswordTaken; // the password is read before the port
    };
    // 70000 cut to 16 bits would be 70000 - 65536 = 4464, a port within the range, so the check
    // has to see the full number. The 256-character password is one over the limit.
    const Row rows[] = {
        {"port 80 accepted", "80", "pw", "Enter an integer between 1025 and 65535.\n", true},
        {"port 70000 cut to 16 bits", "70000", "pw", "Enter an integer between 1025 and 65535.\n", true},
        {"empty port taken", "", "pw", "Enter a positive integer.\n", true},
        {"long password taken", "9000", std::string(256, 'p'), "Enter no more than 255 characters.\n", false},
        {"port checked before the password", "x", std::string(256, 'p'), "Enter no more than 255 characters.\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        // Fresh streams for each row, so that the text compared holds this row's message alone.
        FilePtr pOut(std::tmpfile());
        FilePtr pErr(std::tmpfile());
        CStdoutConsole console(pOut.get(), pErr.get());
        console.SetPortText(row.strPort);
        console.SetPasswordText(row.strPassword);
        // Recognisable starting values show whether a refused read left the caller's variables
        // alone.
        uint32_t nPort = 4242;
        std::string strPassword = "before";
        EXPECT_FALSE(console.ReadSettings(nPort, strPassword));
        EXPECT_EQ(Contents(pErr.get()), row.pszMessage);
        EXPECT_EQ(nPort, 4242u);
        EXPECT_EQ(strPassword, row.bPasswordTaken ? row.strPassword : "before");
        EXPECT_EQ(Contents(pOut.get()), "") << "messages go to standard error";
    }
}

TEST_F(CStdoutConsoleTest, ServerListChangesArePrintedAsTheListShowsThem)
{
    m_console.AddServerName("pc");
    m_console.AddServerName("PC2");
    // A case twin of "pc", so it is listed after it and before "PC2".
    m_console.AddServerName("PC");
    EXPECT_TRUE(m_console.RemoveServerName("PC"));
    // Sorts equal to "pc" but is not the same text, so nothing is removed and no line is printed.
    EXPECT_FALSE(m_console.RemoveServerName("Pc"));
    m_console.ClearServerNames();
    m_console.ClearServerNames(); // already empty: nothing to say
    EXPECT_EQ(Out(), "server added: pc; servers: pc\n"
                     "server added: PC2; servers: pc, PC2\n"
                     "server added: PC; servers: pc, PC, PC2\n"
                     "server removed: PC; servers: pc, PC2\n"
                     "server list cleared\n");
    EXPECT_TRUE(m_console.ServerList().Names().empty());
}

TEST_F(CStdoutConsoleTest, NameCannotForgeALineOnTheConsole)
{
    // The newline has to come out as the four characters \x0A, in the added name and in the list
    // alike; printed raw, it would start a second line that looks like a real message.
    m_console.AddServerName("evil\nserver added: S");
    EXPECT_EQ(Out(), "server added: evil\\x0Aserver added: S; servers: evil\\x0Aserver added: S\n");
}
