#pragma once
// The text of a line of a settings or list file without the blanks around it (spaces, tabs and
// the CR of a CR LF line end).

#include <string_view>

inline std::string_view WithoutBlanks(std::string_view strText)
{
    const size_t nFirst = strText.find_first_not_of(" \t\r");
    if (nFirst == std::string_view::npos)
        return {};
    const size_t nLast = strText.find_last_not_of(" \t\r");
    return strText.substr(nFirst, nLast - nFirst + 1);
}
