// The configuration file's lines, arbitrary:
//   - a text is read or refused with a message naming its line; never a part of it;
//   - what is read names only settings, with a value of one line, from a line of the text;
//   - written again as "name = value" lines, what was read reads back the same (a value that is
//     itself in quotes is written in a second pair, as the reader unquotes once).

#include "host/daemon/ConfigLines.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool bHolds)
{
    if (!bHolds)
        std::abort();
}

// A few names, as the daemon's table would give them; short, so that inputs find them.
bool IsName(const std::string& strName)
{
    return strName == "port" || strName == "max-peers" || strName == "accept-pacing" || strName == "log-level";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    const std::string_view strText(reinterpret_cast<const char*>(pData), nSize);
    std::string strError;
    const auto lines = ReadConfigLines(strText, "config file f", IsName, strError);
    if (!lines) {
        Check(strError.rfind("config file f line ", 0) == 0);
        return 0;
    }
    const int nLines = static_cast<int>(std::count(strText.begin(), strText.end(), '\n')) + 1;
    std::string strAgain;
    for (const auto& [strName, line] : *lines) {
        Check(IsName(strName));
        Check(line.m_nLine >= 1 && line.m_nLine <= nLines);
        Check(line.m_strValue.find('\n') == std::string::npos);
        strAgain += strName + " = \"" + line.m_strValue + "\"\n";
    }
    std::string strAgainError;
    const auto again = ReadConfigLines(strAgain, "config file f", IsName, strAgainError);
    Check(again.has_value() && again->size() == lines->size());
    for (const auto& [strName, line] : *lines)
        Check(again->at(strName).m_strValue == line.m_strValue);
    return 0;
}
