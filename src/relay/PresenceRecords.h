#pragma once
// The presence records: while a peer is admitted, its name is on record under the relay-side address
// of its connection. How a record is stored (its key, what a name may hold there) is the store's.

#include <string>

enum class PresenceRole {
    Server, // role 0
    Viewer, // any other role
};

class CPresenceRecords {
public:
    virtual ~CPresenceRecords() = default;
    // Records the peer's name, as the peer gave it, in the section, creating it as needed and
    // replacing an old record of the same role.
    virtual void WritePresence(const std::string& strSection, PresenceRole role, const std::string& strName) = 0;
    // Deletes the section and every record in it.
    virtual void DeletePresence(const std::string& strSection) = 0;
};
