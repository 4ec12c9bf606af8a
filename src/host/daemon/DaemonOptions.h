#pragma once
// The daemon's command line.

#include "net/NetLimits.h"
#include "relay/RelayLimits.h"

#include <optional>
#include <string>
#include <vector>

struct DaemonOptions {
    std::optional<std::string> m_strPort;         // overrides the profile's port for this run
    std::optional<std::string> m_strPasswordFile; // the password is the file's first line
    std::optional<std::string> m_strProfile;      // instead of ./<executable>.INI
    std::optional<std::string> m_strKeyInputFile; // the wire key input, instead of the built-in one
    // Who may connect, decided at accept.
    std::optional<std::string> m_strAllowFile;
    std::optional<std::string> m_strDenyFile;
    int m_nMaxPerAddress = 0;                      // 0: no limit
    std::optional<std::string> m_strAdminListen;   // ADDR:PORT or unix:PATH; none: no admin endpoint
    RelayLimits m_relayLimits;
    NetLimits m_netLimits;
    bool m_bVerbose = false;
    bool m_bHelp = false;
    bool m_bVersion = false;
};

// Parses the arguments after the program name. On a mistake returns nothing and says why in
// strError.
std::optional<DaemonOptions> ParseDaemonOptions(const std::vector<std::string>& args, std::string& strError);

std::string DaemonUsage(const std::string& strProgram);

// The first line of a file, without its line end. Nothing when the file cannot be read.
std::optional<std::string> ReadFirstLine(const std::string& strPath);
