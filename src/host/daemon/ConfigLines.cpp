#include "host/daemon/ConfigLines.h"

#include "support/Blanks.h"
#include "support/SettingLines.h"

std::vector<ConfigEntry> ReadConfigEntries(std::string_view strText, const std::string& strWhere,
                                           const std::function<bool(const std::string&)>& isName,
                                           std::vector<std::string>& mistakes)
{
    std::vector<ConfigEntry> entries;
    for (const SettingLine& line : SettingLines(strText)) {
        // An INI habit: a line that starts with ";" is a comment too.
        if (line.m_strText.front() == ';')
            continue;
        const std::string strAt = strWhere + " line " + std::to_string(line.m_nLine);
        const size_t nEquals = line.m_strText.find('=');
        if (nEquals == std::string_view::npos) {
            mistakes.push_back(strAt + ": not name = value: " + std::string(line.m_strText));
            continue;
        }
        std::string strKey(WithoutBlanks(line.m_strText.substr(0, nEquals)));
        std::string strValue(WithoutBlanks(line.m_strText.substr(nEquals + 1)));
        if (strValue.size() >= 2 && strValue.front() == '"' && strValue.back() == '"')
            strValue = strValue.substr(1, strValue.size() - 2);
        if (!isName(strKey)) {
            mistakes.push_back(strAt + ": unknown setting: " + strKey);
            continue;
        }
        entries.push_back({std::move(strKey), std::move(strValue), line.m_nLine});
    }
    return entries;
}

std::optional<ConfigLines> ReadConfigLines(std::string_view strText, const std::string& strWhere,
                                           const std::function<bool(const std::string&)>& isName, std::string& strError)
{
    std::vector<std::string> mistakes;
    std::vector<ConfigEntry> entries = ReadConfigEntries(strText, strWhere, isName, mistakes);
    if (!mistakes.empty()) {
        strError = mistakes.front();
        return std::nullopt;
    }
    ConfigLines lines;
    for (ConfigEntry& entry : entries)
        lines[entry.m_strName] = {std::move(entry.m_strValue), static_cast<int>(entry.m_nLine)};
    return lines;
}
