/*
 * Keeps the port and password as text, hands each out once its field check passes, and mirrors a
 * server list on the output stream. A list change is applied first and printed afterwards, so the
 * printed list already reflects it; rejected fields are reported on the error stream.
 */
#include "host/daemon/StdoutConsole.h"

#include "host/FieldChecks.h"
#include "host/Printable.h"

bool CStdoutConsole::ReadSettings(uint32_t& nPort, std::string& strPassword)
{
    // The same order as the window's fields: the password is read first, then the port.
    if (const char* pszMessage = CheckPassword(m_strPasswordField)) {
        std::fprintf(m_pErr, "%s\n", pszMessage);
        return false;
    }
    // Written before the port is checked, so a false return can still leave the new password in
    // the caller's string.
    strPassword = m_strPasswordField;
    if (const char* pszMessage = CheckPortText(m_strPortField, nPort)) {
        std::fprintf(m_pErr, "%s\n", pszMessage);
        return false;
    }
    return true;
}

void CStdoutConsole::ShowSettings(uint32_t nPort, const std::string& strPassword)
{
    m_strPortField = std::to_string(nPort);
    m_strPasswordField = strPassword;
}

void CStdoutConsole::AddServerName(const std::string& strName)
{
    m_servers.Add(strName);
    PrintList("server added", strName);
}

bool CStdoutConsole::RemoveServerName(const std::string& strName)
{
    // A negative result means no entry matched, and nothing is printed.
    if (m_servers.RemoveExact(strName) < 0)
        return false;
    PrintList("server removed", strName);
    return true;
}

void CStdoutConsole::ClearServerNames()
{
    if (m_servers.Names().empty())
        return;
    m_servers.Clear();
    std::fprintf(m_pOut, "server list cleared\n");
    std::fflush(m_pOut);
}

void CStdoutConsole::PrintList(const char* pszChange, const std::string& strName)
{
    std::fprintf(m_pOut, "%s: %s; servers: %s\n", pszChange, Printable(strName).c_str(),
                 Printable(m_servers.Joined()).c_str());
    // Flushed at once, since stdio would hold the line back when the stream is a pipe or file.
    std::fflush(m_pOut);
}
