#pragma once
// The lines of the daemon's configuration file, as the support library's reader gives them
// (support/SettingLines.h: blank lines and "#" comments, also after a value, and a UTF-8 signature
// skipped; a line starting with ";" is a comment too): every other line is "name = value" with the
// blanks around name and value taken off and a value in double quotes unquoted. Pure: text in,
// lines out, so that a fuzzer can run it.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One line that names a setting, in the file's order.
struct ConfigEntry {
    std::string m_strName;
    std::string m_strValue;
    size_t m_nLine = 0; // from 1
};

// strWhere names the file in a message ("config file F"); isName says whether a name is a setting.
// Every line that is neither skipped nor a setting's "name = value" goes to mistakes, naming the
// line and what is wrong with it; the reading goes on after it.
std::vector<ConfigEntry> ReadConfigEntries(std::string_view strText, const std::string& strWhere,
                                           const std::function<bool(const std::string&)>& isName,
                                           std::vector<std::string>& mistakes);

struct ConfigLine {
    std::string m_strValue;
    int m_nLine = 0; // from 1
};
using ConfigLines = std::map<std::string, ConfigLine>;

// The same, a later line for a name winning over an earlier one. On the first mistake, nothing,
// and strError says it.
std::optional<ConfigLines> ReadConfigLines(std::string_view strText, const std::string& strWhere,
                                           const std::function<bool(const std::string&)>& isName,
                                           std::string& strError);
