#pragma once
// The presence records in the profile file: one section per relay-side address, with a
// "Server Name" or "Viewer Name" key holding the peer's name.

#include <string>

class CPresenceRecords {
public:
    virtual ~CPresenceRecords() = default;
    // Writes the key into the section, creating either as needed and replacing an old value.
    virtual void WritePresence(const std::string& strSection, const std::string& strKey,
                               const std::string& strValue) = 0;
    // Deletes the section and every key in it.
    virtual void DeletePresence(const std::string& strSection) = 0;
};
