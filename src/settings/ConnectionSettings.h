#pragma once
// The relay's section "Connection" of the profile: the listening port and the password, plus three
// keys written with fixed values at every Start that the relay itself never uses.

#include "settings/DefaultPassword.h"
#include "settings/LeadingInt.h"
#include "settings/ProfileFile.h"

#include <cstdint>
#include <string>

inline constexpr const char* kConnectionSection = "Connection";
inline constexpr const char* kKeyIP = "IP";
inline constexpr const char* kKeyPort = "Port";
inline constexpr const char* kKeyPassword = "Pwd";
inline constexpr const char* kKeyAlias = "Alias";
inline constexpr const char* kKeyColors = "Colors";

struct ConnectionSettings {
    std::string m_strIP;
    std::string m_strPort;     // as stored; Start writes decimal digits
    std::string m_strPassword; // in clear here; the profile holds it enciphered
    std::string m_strAlias;
    int32_t m_nColors = 0;
};

// Without a profile file the record keeps what the caller put in. Otherwise every field comes from
// the file: absent texts read as empty, an absent Colors as 0, and an empty or absent password as
// DefaultPassword().
void LoadConnectionSettings(const CProfileFile& profile, ConnectionSettings& settings);

// Writes IP, Port, Pwd, Alias and Colors in that order (the order a new file lists them in), the
// password enciphered and in Base64, or empty when the password is empty.
void SaveConnectionSettings(CProfileFile& profile, const ConnectionSettings& settings);

// The stored form of a password and back; exposed so that tests can compare with a profile.
std::string EncodeStoredPassword(const std::string& strPassword);
std::string DecodeStoredPassword(const std::string& strStored);
