#pragma once
// What the relay needs of the operator's console: the window, or the daemon's standard output.

#include <cstdint>
#include <string>

class COperatorConsole {
public:
    virtual ~COperatorConsole() = default;
    // Reads and checks the port and password the operator entered. On failure the operator has
    // been told why, and only what was read before the failure has changed.
    virtual bool ReadSettings(uint32_t& nPort, std::string& strPassword) = 0;
    virtual void ShowSettings(uint32_t nPort, const std::string& strPassword) = 0;
    virtual void SetRunning(bool bRunning) = 0;
    virtual void ShowConsole(bool bVisible) = 0;
    // Adds a line to the server list (kept sorted; a name already present is added again).
    virtual void AddServerName(const std::string& strName) = 0;
    // Removes the first line that equals the name exactly; tells whether there was one.
    virtual bool RemoveServerName(const std::string& strName) = 0;
    virtual void ClearServerNames() = 0;
};
