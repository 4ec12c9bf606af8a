#pragma once
// The relay core's presence records, kept in the profile file.

#include "relay/PresenceRecords.h"
#include "settings/ProfileFile.h"

#include <string_view>
#include <vector>

inline constexpr const char* kServerNameKey = "Server Name";
inline constexpr const char* kViewerNameKey = "Viewer Name";

class CProfilePresence : public CPresenceRecords {
public:
    explicit CProfilePresence(CProfileFile& profile) : m_profile(profile) {}

    // A server's name goes under kServerNameKey, a viewer's under kViewerNameKey, cleaned as every
    // value on its way into the profile is (CProfileFile::SafeValue): no peer can add a line, a key
    // or a section to it.
    void WritePresence(const std::string& strSection, PresenceRole role, const std::string& strName) override;
    void DeletePresence(const std::string& strSection) override;
    // The same, saying whether the profile took the change (CProfileFile's writes).
    bool Write(const std::string& strSection, PresenceRole role, const std::string& strName);
    bool Delete(const std::string& strSection);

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
