/*
 * Takes one line with getline, then trims its end.
 */
#include "support/FirstLine.h"

#include <fstream>

std::optional<std::string> ReadFirstLine(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string strLine;
    std::getline(in, strLine);
    // An empty file sets failbit, not badbit, so it passes.
    if (in.bad())
        return std::nullopt;
    if (!strLine.empty() && strLine.back() == '\r')
        strLine.pop_back();
    return strLine;
}
