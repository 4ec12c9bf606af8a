#pragma once
// The relay core's presence records, kept in the profile file.

#include "relay/PresenceRecords.h"
#include "settings/ProfileFile.h"

class CProfilePresence : public CPresenceRecords {
public:
    explicit CProfilePresence(CProfileFile& profile) : m_profile(profile) {}

    // A name with line breaks in it is written with them replaced, so that no peer can add a line,
    // a key or a section to the profile.
    void WritePresence(const std::string& strSection, const std::string& strKey,
                       const std::string& strValue) override;
    void DeletePresence(const std::string& strSection) override;

private:
    CProfileFile& m_profile;
};
