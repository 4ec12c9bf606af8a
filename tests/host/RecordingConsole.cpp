/*
 * Stands in for the operator's window: each call is noted as text in m_calls, in order, and the
 * fields and server list change as the real ones would. ShowSettings fills the fields that
 * ReadSettings later checks and returns. LastRunning and CountOf get their answers by searching
 * the recorded text, so the wording of the entries must stay in step with them.
 */
#include "RecordingConsole.h"

#include "host/FieldChecks.h"

bool CRecordingConsole::ReadSettings(uint32_t& nPort, std::string& strPassword)
{
    m_calls.push_back("ReadSettings");
    // The password is checked first and the first bad field ends the read, so one call adds at
    // most one message.
    if (const char* pszMessage = CheckPassword(m_strPasswordField)) {
        m_messages.push_back(pszMessage);
        return false;
    }
    strPassword = m_strPasswordField;
    if (const char* pszMessage = CheckPortText(m_strPortField, nPort)) {
        m_messages.push_back(pszMessage);
        return false;
    }
    return true;
}

void CRecordingConsole::ShowSettings(uint32_t nPort, const std::string& strPassword)
{
    m_calls.push_back("ShowSettings " + std::to_string(nPort));
    m_strPortField = std::to_string(nPort);
    m_strPasswordField = strPassword;
}

void CRecordingConsole::SetRunning(bool bRunning)
{
    m_calls.push_back(std::string("SetRunning ") + (bRunning ? "1" : "0"));
}

void CRecordingConsole::ShowConsole(bool bVisible)
{
    m_calls.push_back(std::string("ShowConsole ") + (bVisible ? "1" : "0"));
}

void CRecordingConsole::AddServerName(const std::string& strName)
{
    m_calls.push_back("AddServerName " + strName);
    m_servers.Add(strName);
}

bool CRecordingConsole::RemoveServerName(const std::string& strName)
{
    m_calls.push_back("RemoveServerName " + strName);
    // A negative result means that the name was not in the list.
    return m_servers.RemoveExact(strName) >= 0;
}

void CRecordingConsole::ClearServerNames()
{
    m_calls.push_back("ClearServerNames");
    m_servers.Clear();
}

bool CRecordingConsole::LastRunning() const
{
    for (auto it = m_calls.rbegin(); it != m_calls.rend(); ++it) {
        if (it->rfind("SetRunning ", 0) == 0)
            return *it == "SetRunning 1";
    }
    return false;
}

size_t CRecordingConsole::CountOf(const std::string& strCallPrefix) const
{
    size_t nCount = 0;
    // Matches by prefix: "SetRunning" counts both flags, "SetRunning 1" only the starts.
    for (const auto& strCall : m_calls)
        nCount += strCall.rfind(strCallPrefix, 0) == 0 ? 1 : 0;
    return nCount;
}
