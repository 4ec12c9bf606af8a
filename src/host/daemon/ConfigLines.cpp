/*
 * Cuts the text into lines one at a time and builds a map from setting name to value and line
 * number; the first bad line ends the reading, and nothing read so far is returned.
 */
#include "host/daemon/ConfigLines.h"

#include "support/Blanks.h"

std::optional<ConfigLines> ReadConfigLines(std::string_view strText, const std::string& strWhere,
                                           const std::function<bool(const std::string&)>& isName, std::string& strError)
{
    ConfigLines lines;
    for (int nLine = 1; !strText.empty(); ++nLine) {
        const size_t nEnd = strText.find('\n');
        const std::string_view strLine = strText.substr(0, nEnd);
        // What follows a final line break is empty, so it does not count as one more line.
        strText = nEnd == std::string_view::npos ? std::string_view() : strText.substr(nEnd + 1);
        const std::string strTrimmed = std::string(WithoutBlanks(strLine));
        if (strTrimmed.empty() || strTrimmed[0] == '#' || strTrimmed[0] == ';')
            continue;
        const size_t nEquals = strTrimmed.find('=');
        const std::string strAt = strWhere + " line " + std::to_string(nLine);
        if (nEquals == std::string::npos) {
            strError = strAt + ": not name = value: " + strTrimmed;
            return std::nullopt;
        }
        const std::string strKey = std::string(WithoutBlanks(std::string_view(strTrimmed).substr(0, nEquals)));
        std::string strValue = std::string(WithoutBlanks(std::string_view(strTrimmed).substr(nEquals + 1)));
        // The length test keeps a value of one lone quote from matching at both ends; blanks
        // inside the quotes stay.
        if (strValue.size() >= 2 && strValue.front() == '"' && strValue.back() == '"')
            strValue = strValue.substr(1, strValue.size() - 2);
        if (!isName(strKey)) {
            strError = strAt + ": unknown setting: " + strKey;
            return std::nullopt;
        }
        lines[strKey] = {strValue, nLine};
    }
    return lines;
}
