#pragma once
// Where the daemon's port and password come from, decided once for the run and for
// --print-config and --check-config alike: the options (command line, environment, file) over
// the profile's section "Connection" over the factory values.

#include "host/daemon/DaemonOptions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The profile's port and password as the daemon needs them, from one reading of the file.
struct ProfileConnection {
    std::string m_strPath;
    bool m_bExists = false;
    std::string m_strPort;    // as stored; empty when absent
    bool m_bPassword = false; // a non-empty password is stored
    std::string m_strError;   // the profile cannot be used: it is a directory or cannot be read
};
ProfileConnection ReadProfileConnection(const std::string& strPath);

struct PortChoice {
    uint32_t m_nPort = 0;
    SettingSource m_source = SettingSource::Factory;
    std::string m_strSource; // "factory", "profile F", or the option's source
    std::string m_strError;  // a profile's port the relay cannot use, naming the file and the key
};
PortChoice ResolvePort(const DaemonOptions& options, const ProfileConnection& profile);

struct PasswordChoice {
    std::optional<std::string> m_strPassword; // from the password file; else the profile's or factory
    SettingSource m_source = SettingSource::Factory;
    std::string m_strSource;             // "factory", "profile F", "F (command line)"
    std::string m_strError;              // the file cannot be used
    std::vector<std::string> m_warnings; // the file can be read by others
};
// Reads the password file, when one is given.
PasswordChoice ResolvePassword(const DaemonOptions& options, const ProfileConnection& profile);
