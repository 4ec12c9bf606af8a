/*
 * Stores peers' names as keys in sections of the profile and recognises stale records by their
 * shape. The interface's two void methods forward to Write and Delete, whose results they drop,
 * and RemoveLeftovers hands IsPresenceSection to the profile as its test for deletion.
 */
#include "settings/ProfilePresence.h"

#include "settings/ProfileText.h"

#include <algorithm>
#include <arpa/inet.h>
#include <string>

void CProfilePresence::WritePresence(const std::string& strSection, PresenceRole role, const std::string& strName)
{
    Write(strSection, role, strName);
}

void CProfilePresence::DeletePresence(const std::string& strSection)
{
    Delete(strSection);
}

bool CProfilePresence::Write(const std::string& strSection, PresenceRole role, const std::string& strName)
{
    return m_profile.WriteString(strSection, role == PresenceRole::Server ? kServerNameKey : kViewerNameKey, strName);
}

bool CProfilePresence::Delete(const std::string& strSection)
{
    return m_profile.DeleteSection(strSection);
}

bool CProfilePresence::IsPresenceSection(std::string_view strSection, const std::vector<std::string_view>& keys)
{
    if (!strSection.empty()) {
        const std::string strAddress(strSection);
        unsigned char address[16];
        // inet_pton needs a NUL-terminated text, hence the copy. The 16 bytes have room for either
        // address family; only the result counts.
        if (::inet_pton(AF_INET, strAddress.c_str(), address) != 1 &&
            ::inet_pton(AF_INET6, strAddress.c_str(), address) != 1)
            return false;
    }
    // all_of holds for an empty list, so without the first test a bare address header would count
    // as a record.
    return !keys.empty() && std::all_of(keys.begin(), keys.end(), [](std::string_view strKey) {
        return CProfileText::SameName(strKey, kServerNameKey) || CProfileText::SameName(strKey, kViewerNameKey);
    });
}

bool CProfilePresence::RemoveLeftovers()
{
    bool bRemoved = false;
    // The flag is set inside the test because DeleteSections also returns true when it found
    // nothing to remove.
    m_profile.DeleteSections([&](std::string_view strSection, const std::vector<std::string_view>& keys) {
        const bool bPresence = IsPresenceSection(strSection, keys);
        bRemoved = bRemoved || bPresence;
        return bPresence;
    });
    return bRemoved;
}
