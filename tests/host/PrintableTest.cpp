// Peer names on their way to a terminal: control bytes become '?', everything else stays.

#include "host/Printable.h"

#include <gtest/gtest.h>

#include <string>

TEST(PrintableTest, ControlBytesBecomeQuestionMarks)
{
    using namespace std::string_literals;
    struct Row {
        const char* pszFault;
        std::string strIn;
        std::string strOut;
    };
    const Row rows[] = {
        {"plain text changed", "Server 1", "Server 1"},
        {"line feed forges a line", "S\nserver added: X", "S?server added: X"},
        {"carriage return overwrites the line", "S\rX", "S?X"},
        {"escape sequence clears the screen", "\x1b[2J", "?[2J"},
        {"tab and bell kept", "a\tb\a", "a?b?"},
        {"delete kept", "a\x7f", "a?"},
        {"NUL cuts the text", "a\0b"s, "a?b"},
        {"bytes above 127 replaced (UTF-8 names mangled)", "Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"empty text", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        EXPECT_EQ(Printable(row.strIn), row.strOut);
    }
}
