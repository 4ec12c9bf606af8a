#pragma once
// The daemon's console: its "fields" are the port and password the profile and the command line
// give; the server list is printed on standard output as it changes.

#include "host/ServerList.h"
#include "relay/OperatorConsole.h"

#include <cstdio>
#include <string>

class CStdoutConsole : public COperatorConsole {
public:
    explicit CStdoutConsole(std::FILE* pOut = stdout, std::FILE* pErr = stderr) : m_pOut(pOut), m_pErr(pErr) {}

    // What the command line puts into the fields, over what the profile gave.
    void SetPortText(std::string strPort) { m_strPortField = std::move(strPort); }
    void SetPasswordText(std::string strPassword) { m_strPasswordField = std::move(strPassword); }

    bool ReadSettings(uint32_t& nPort, std::string& strPassword) override;
    void ShowSettings(uint32_t nPort, const std::string& strPassword) override;
    void SetRunning(bool) override {}
    void ShowConsole(bool) override {}
    void AddServerName(const std::string& strName) override;
    bool RemoveServerName(const std::string& strName) override;
    void ClearServerNames() override;

    const CServerList& ServerList() const { return m_servers; }

private:
    void PrintList(const char* pszChange, const std::string& strName);

    std::FILE* m_pOut;
    std::FILE* m_pErr;
    std::string m_strPortField;
    std::string m_strPasswordField;
    CServerList m_servers;
};
