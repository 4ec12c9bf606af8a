/*
 * Keeps the names in a vector sorted without regard to case, so adding is a binary search, while
 * removal scans from the front and compares exactly. "Alpha" and "alpha" therefore sit side by
 * side, yet only the one spelled as asked is removed.
 */
#include "host/ServerList.h"

#include <algorithm>
#include <cctype>

bool ServerNameLess(const std::string& strLeft, const std::string& strRight)
{
    return std::lexicographical_compare(
        strLeft.begin(), strLeft.end(), strRight.begin(), strRight.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) < std::tolower(static_cast<unsigned char>(b));
        });
}

size_t CServerList::Add(const std::string& strName)
{
    // The search stops past equal names: adding "B" to a, b, c returns index 2.
    const auto it = std::upper_bound(m_names.begin(), m_names.end(), strName, ServerNameLess);
    const auto nIndex = static_cast<size_t>(it - m_names.begin());
    m_names.insert(it, strName);
    return nIndex;
}

long CServerList::RemoveExact(const std::string& strName)
{
    const auto it = std::find(m_names.begin(), m_names.end(), strName);
    if (it == m_names.end())
        return -1;
    const long nIndex = static_cast<long>(it - m_names.begin());
    m_names.erase(it);
    return nIndex;
}

std::string CServerList::Joined(const char* pszSeparator) const
{
    std::string strOut;
    for (const auto& strName : m_names) {
        if (!strOut.empty())
            strOut += pszSeparator;
        strOut += strName;
    }
    return strOut;
}
