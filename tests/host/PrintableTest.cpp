// Peer names on their way to a terminal or the log: valid UTF-8 without control characters stays,
// every other byte becomes \xHH.

#include "host/Printable.h"

#include <gtest/gtest.h>

#include <string>

TEST(PrintableTest, ControlsAndInvalidBytesAreEscapedValidTextStays)
{
    using namespace std::string_literals;
    struct Row {
        const char* pszFault;
        std::string strIn;
        std::string strOut;
    };
    const Row rows[] = {
        {"plain text changed", "Server 1", "Server 1"},
        {"empty text", "", ""},
        {"line feed forges a line", "S\nserver added: X", "S\\x0Aserver added: X"},
        {"carriage return overwrites the line", "S\rX", "S\\x0DX"},
        {"escape sequence clears the screen", "\x1b[2J", "\\x1B[2J"},
        {"tab and bell kept", "a\tb\a", "a\\x09b\\x07"},
        {"delete kept", "a\x7f", "a\\x7F"},
        {"NUL cuts the text", "a\0b"s, "a\\x00b"},
        {"raw C1 CSI reaches the terminal",
         "a\x9b"
         "2Jb",
         "a\\x9B2Jb"},
        {"C1 CSI in UTF-8 reaches the terminal",
         "a\xC2\x9B"
         "2J",
         "a\\xC2\\x9B2J"},
        {"C1 next line in UTF-8", "a\xC2\x85", "a\\xC2\\x85"},
        {"first character after the C1 block escaped", "\xC2\xA0x", "\xC2\xA0x"},
        {"two-byte UTF-8 mangled", "Caf\xC3\xA9", "Caf\xC3\xA9"},
        {"three-byte UTF-8 mangled", "\xE5\x90\x8D\xE5\x89\x8D", "\xE5\x90\x8D\xE5\x89\x8D"},
        {"four-byte UTF-8 mangled", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
        {"Latin-1 byte passed raw", "Caf\xE9", "Caf\\xE9"},
        {"Latin-1 byte before ASCII taken as a lead byte", "\xE9t\xE9", "\\xE9t\\xE9"},
        {"overlong slash passed", "\xC0\xAF", "\\xC0\\xAF"},
        {"overlong three-byte form passed", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
        {"UTF-16 surrogate passed", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"code point above U+10FFFF passed", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"sequence cut short at the end passed", "ab\xE2\x82", "ab\\xE2\\x82"},
        {"sequence cut short by ASCII passed", "\xE2\x82z", "\\xE2\\x82z"},
        {"stray continuation byte passed", "\x80x", "\\x80x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        EXPECT_EQ(Printable(row.strIn), row.strOut);
    }
}

TEST(PrintableTest, WhatComesOutPassesUnchangedAndHoldsNoControl)
{
    // Every byte after every lead byte that narrows what may follow it: the output holds no C0
    // control, no DEL and no C1 control in UTF-8 form, and is itself left as it is (so no byte of
    // it is one the rule would escape).
    const unsigned char leads[] = {0x00, 0xC2, 0xC3, 0xE0, 0xED, 0xEF, 0xF0, 0xF4};
    for (const unsigned char nLead : leads) {
        for (int b = 0; b < 256; ++b) {
            std::string strIn;
            if (nLead != 0)
                strIn += static_cast<char>(nLead);
            strIn += static_cast<char>(b);
            strIn += "\x80\x80";
            const std::string strOut = Printable(strIn);
            SCOPED_TRACE(testing::Message() << "lead " << int(nLead) << ", byte " << b << ": " << strOut);
            EXPECT_EQ(Printable(strOut), strOut);
            for (size_t i = 0; i < strOut.size(); ++i) {
                const auto c = static_cast<unsigned char>(strOut[i]);
                EXPECT_TRUE(c >= 0x20 && c != 0x7F);
                if (c == 0xC2 && i + 1 < strOut.size()) {
                    EXPECT_GT(static_cast<unsigned char>(strOut[i + 1]), 0x9F);
                }
            }
        }
    }
}
