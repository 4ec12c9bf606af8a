/*
 * Walks a text line by line and returns numbered views into it, so the caller's text must outlive
 * the result.
 */
#include "support/SettingLines.h"

#include "support/Blanks.h"

namespace {

constexpr std::string_view kUtf8Signature = "\xEF\xBB\xBF";

} // namespace

std::string_view WithoutComment(std::string_view strLine)
{
    bool bQuoted = false;
    for (size_t i = 0; i < strLine.size(); ++i) {
        // A quote has no escape, and one left open keeps every later # on its line.
        if (strLine[i] == '"')
            bQuoted = !bQuoted;
        else if (strLine[i] == '#' && !bQuoted)
            return strLine.substr(0, i);
    }
    return strLine;
}

std::vector<SettingLine> SettingLines(std::string_view strText)
{
    if (strText.substr(0, kUtf8Signature.size()) == kUtf8Signature)
        strText.remove_prefix(kUtf8Signature.size());
    std::vector<SettingLine> lines;
    // Skipped lines are counted too: "a", an empty line and "b" give numbers 1 and 3.
    for (size_t nLine = 1; !strText.empty(); ++nLine) {
        const size_t nEnd = strText.find('\n');
        const std::string_view strLine = WithoutBlanks(WithoutComment(strText.substr(0, nEnd)));
        strText = nEnd == std::string_view::npos ? std::string_view() : strText.substr(nEnd + 1);
        if (!strLine.empty())
            lines.push_back({nLine, strLine});
    }
    return lines;
}
