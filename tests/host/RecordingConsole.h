#pragma once
// An operator console for tests: fields that hold text as the window's do (checked by the same
// field checks when read), a server list, and a record of every call in order.

#include "host/ServerList.h"
#include "relay/OperatorConsole.h"

#include <string>
#include <vector>

class CRecordingConsole : public COperatorConsole {
public:
    bool ReadSettings(uint32_t& nPort, std::string& strPassword) override;
    void ShowSettings(uint32_t nPort, const std::string& strPassword) override;
    void SetRunning(bool bRunning) override;
    void ShowConsole(bool bVisible) override;
    void AddServerName(const std::string& strName) override;
    bool RemoveServerName(const std::string& strName) override;
    void ClearServerNames() override;

    // What the operator typed.
    std::string m_strPortField;
    std::string m_strPasswordField;

    std::vector<std::string> m_calls;    // "SetRunning 1", "AddServerName S", ...
    std::vector<std::string> m_messages; // what the operator was told
    CServerList m_servers;

    // The flag of the last SetRunning; false when there was none.
    bool LastRunning() const;
    size_t CountOf(const std::string& strCallPrefix) const;
};
