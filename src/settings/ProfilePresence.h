#pragma once
// The relay core's presence records, kept in the profile file.

#include "relay/PresenceRecords.h"
#include "settings/ProfileFile.h"

#include <string_view>
#include <vector>

class CProfilePresence : public CPresenceRecords {
public:
    explicit CProfilePresence(CProfileFile& profile) : m_profile(profile) {}

    // A name with line breaks in it is written with them replaced, so that no peer can add a line,
    // a key or a section to the profile.
    void WritePresence(const std::string& strSection, const std::string& strKey,
                       const std::string& strValue) override;
    void DeletePresence(const std::string& strSection) override;

    // Removes the records that a relay which ended without its departures (killed, or a crash)
    // left behind; returns whether there were any. A record is recognised by its shape: a section
    // named by an IP address (or the unnamed lines before the first section, where a peer whose
    // address could not be read is recorded) whose keys are all "Server Name" or "Viewer Name".
    // The section "Connection", and any section holding another key, stay as they are.
    bool RemoveLeftovers();
    static bool IsPresenceSection(std::string_view strSection, const std::vector<std::string_view>& keys);

private:
    CProfileFile& m_profile;
};
