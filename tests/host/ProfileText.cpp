/*
 * Scans profile text line by line for the tests, so that what the settings store wrote is checked
 * by separate code. SectionLines keeps a flag for whether the current header matched and collects
 * lines while it is set; ConnectionProfile goes the other way and builds a starting text with CR
 * LF ends.
 */
#include "ProfileText.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace {

bool SameFolded(const std::string& strLeft, const std::string& strRight)
{
    return strLeft.size() == strRight.size() &&
           std::equal(strLeft.begin(), strLeft.end(), strRight.begin(), [](char a, char b) {
               // The casts matter because tolower is undefined for a negative char.
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

} // namespace

std::optional<std::vector<std::string>> SectionLines(const std::string& strFileText, const std::string& strSection)
{
    std::istringstream in(strFileText);
    std::string strLine;
    std::optional<std::vector<std::string>> lines;
    bool bInside = false;
    while (std::getline(in, strLine)) {
        if (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();
        if (strLine.empty() || strLine[0] == ';' || strLine[0] == '#')
            continue;
        if (strLine.front() == '[' && strLine.back() == ']') {
            bInside = SameFolded(strLine.substr(1, strLine.size() - 2), strSection);
            // The list comes into being at the first matching header, so an empty section gives an
            // empty list and a missing one gives nothing. A repeated section adds to the same
            // list.
            if (bInside && !lines)
                lines.emplace();
            continue;
        }
        if (bInside)
            lines->push_back(strLine);
    }
    return lines;
}

std::string ConnectionProfile(const std::string& strPort, const std::string& strStoredPassword)
{
    return "[Connection]\r\nIP=localhost\r\nPort=" + strPort + "\r\nPwd=" + strStoredPassword +
           "\r\nAlias=Vexa Server\r\nColors=0\r\n";
}
