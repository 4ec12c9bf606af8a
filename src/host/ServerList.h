#pragma once
// The operator's list of admitted servers, in the order the console shows it: alphabetical without
// regard to letter case, a name already present added again next to its twin.

#include <string>
#include <vector>

class CServerList {
public:
    // Inserts the name after every line that sorts before it or equal to it; returns its index.
    size_t Add(const std::string& strName);
    // Removes the first line equal to the name, byte for byte; returns its index, or -1.
    long RemoveExact(const std::string& strName);
    void Clear() { m_names.clear(); }
    const std::vector<std::string>& Names() const { return m_names; }
    std::string Joined(const char* pszSeparator = ", ") const;

private:
    std::vector<std::string> m_names;
};

// Case-insensitive byte order (ASCII letters folded), the order of the list.
bool ServerNameLess(const std::string& strLeft, const std::string& strRight);
