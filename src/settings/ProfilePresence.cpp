#include "settings/ProfilePresence.h"

void CProfilePresence::WritePresence(const std::string& strSection, const std::string& strKey,
                                     const std::string& strValue)
{
    m_profile.WriteString(strSection, strKey, strValue);
}

void CProfilePresence::DeletePresence(const std::string& strSection)
{
    m_profile.DeleteSection(strSection);
}
