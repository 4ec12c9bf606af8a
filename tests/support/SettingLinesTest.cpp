// The lines of a settings or list file as every such file is read.

#include "support/SettingLines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Collects the line texts for comparison with a plain vector. Line numbers are appended to
// pNumbers if it is given; what it already holds stays.
std::vector<std::string> Texts(std::string_view strText, std::vector<size_t>* pNumbers = nullptr)
{
    std::vector<std::string> texts;
    for (const SettingLine& line : SettingLines(strText)) {
        texts.emplace_back(line.m_strText);
        if (pNumbers)
            pNumbers->push_back(line.m_nLine);
    }
    return texts;
}

} // namespace

TEST(SettingLinesTest, EachLineSaysWhatItSaysAndNoMore)
{
    struct Row {
        // Names the failure the row would reveal, and is shown in the trace.
        const char* pszFault;
        std::string strText;
        std::vector<std::string> expected;
    };
    // The signature is dropped only at the very start of the text; on a later line it stays as
    // content. That row splits its literal before the b, which is a hex digit and would otherwise
    // be read as part of \xBF.
    const Row rows[] = {
        {"a comment after a value kept", "max-peers = 10 # note\n", {"max-peers = 10"}},
        {"a comment right after a value kept", "max-peers = 10# note", {"max-peers = 10"}},
        {"the signature read as part of the first key", "\xEF\xBB\xBFport = 9000\n", {"port = 9000"}},
        {"a signature past the start taken away",
         "a\n\xEF\xBB\xBF"
         "b\n",
         {"a", "\xEF\xBB\xBF"
               "b"}},
        {"blank and comment lines kept", "\n  \t\n# all of it\n   # indented\nx=1\n", {"x=1"}},
        {"CR LF line ends left a CR", "a = 1\r\nb = 2\r\n", {"a = 1", "b = 2"}},
        {"a last line without its end lost", "a\nb", {"a", "b"}},
        {"a # inside quotes cut the value", "f = \"/srv/a#b\" # c", {"f = \"/srv/a#b\""}},
        {"a line of only a signature kept", "\xEF\xBB\xBF\n", {}},
        {"an empty text gave a line", "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        EXPECT_EQ(Texts(row.strText), row.expected);
    }
}

TEST(SettingLinesTest, LinesKeepTheirNumbersInTheFile)
{
    std::vector<size_t> numbers;
    Texts("\xEF\xBB\xBF# head\n\na = 1\n  # c\nb = 2 # d\n", &numbers);
    EXPECT_EQ(numbers, (std::vector<size_t>{3, 5}));
}
