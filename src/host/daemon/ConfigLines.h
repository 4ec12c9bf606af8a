#pragma once
// The lines of the daemon's configuration file: blank lines and comments ("#" or ";" first) are
// skipped, every other line is "name = value" with the blanks around name and value taken off and
// a value in double quotes unquoted; a later line for a name wins over an earlier one. Pure: text
// in, lines out, so that a fuzzer can run it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct ConfigLine {
    std::string m_strValue;
    int m_nLine = 0; // from 1
};
using ConfigLines = std::map<std::string, ConfigLine>;

// strWhere names the file in a message ("config file F"); isName says whether a name is a setting.
// On a line that is neither skipped nor a setting's "name = value", nothing, and strError names the
// line and what is wrong with it.
std::optional<ConfigLines> ReadConfigLines(std::string_view strText, const std::string& strWhere,
                                           const std::function<bool(const std::string&)>& isName,
                                           std::string& strError);
