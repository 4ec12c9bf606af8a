#include "host/RelayController.h"

#include "settings/ConnectionSettings.h"
#include "settings/DefaultPassword.h"
#include "settings/LeadingInt.h"

#include <utility>

CRelayController::CRelayController(COperatorConsole& console, ControllerSettings settings)
    : m_console(console),
      m_settings(std::move(settings)),
      m_strPassword(DefaultPassword()),
      m_profile(m_settings.m_strProfilePath),
      m_presence(m_profile),
      m_listenSocket(m_events, m_settings.m_netLimits),
      m_timers(m_events),
      m_trafficListener(m_listenSocket, m_traffic),
      m_watchedTimers(m_timers, CRelayCore::kAcceptTimer),
      m_core(m_trafficListener, m_watchedTimers, m_console, m_presence, m_settings.m_relayLimits)
{
    m_events.m_pTarget = &m_core;
    m_events.m_pTraffic = &m_traffic;
}

CRelayController::~CRelayController()
{
    // Ending the process ends every connection anyway; stopping first also takes the presence
    // records of the dropped peers out of the profile.
    if (m_bRunning)
        Stop();
}

void CRelayController::Initialise()
{
    // A relay killed in the middle of a profile write leaves its temporary file (with the
    // enciphered password in it) beside the profile.
    m_profile.RemoveLeftoverTemporaries();
    m_console.ShowSettings(m_nPort, m_strPassword);
    m_console.SetRunning(false);

    ConnectionSettings loaded;
    loaded.m_strPassword = m_strPassword;
    LoadConnectionSettings(m_profile, loaded);
    m_strPassword = loaded.m_strPassword;
    if (!loaded.m_strPort.empty())
        m_nPort = static_cast<uint32_t>(ParseLeadingInt(loaded.m_strPort));
    m_console.ShowSettings(m_nPort, m_strPassword);
}

CRelayController::StartResult CRelayController::Start(std::string& strError)
{
    if (m_bRunning)
        return StartResult::Started;
    if (!m_console.ReadSettings(m_nPort, m_strPassword))
        return StartResult::FieldsRejected;

    m_core.SetCredentials(m_nPort, m_strPassword);
    if (!m_listenSocket.Listen(static_cast<uint16_t>(m_nPort), strError))
        return StartResult::ListenFailed;
    m_bRunning = true;
    m_console.SetRunning(true);
    m_console.ShowConsole(false);

    // The table is empty, so every presence record in the profile is a leftover of a run that
    // ended without its departures. Only now that the port is ours: a relay already serving it
    // from the same profile keeps its records.
    m_presence.RemoveLeftovers();

    ConnectionSettings saved;
    saved.m_strIP = "localhost";
    saved.m_strPort = std::to_string(static_cast<int32_t>(m_nPort));
    saved.m_strPassword = m_strPassword;
    saved.m_strAlias = "Vexa Server";
    saved.m_nColors = 0;
    SaveConnectionSettings(m_profile, saved);
    return StartResult::Started;
}

void CRelayController::Stop()
{
    m_core.Stop();
    m_listenSocket.Close();
    m_trafficListener.Reset();
    m_bRunning = false;
    m_console.SetRunning(false);
}

void CRelayController::SetActivityLog(CRelayCore::ActivityLog log)
{
    m_core.SetActivityLog(std::move(log));
}

void CRelayController::SetAcceptPolicy(CAcceptPolicy* pPolicy, CRateLimitedLog::Sink refusalLog)
{
    m_listenSocket.SetAcceptPolicy(pPolicy, std::move(refusalLog));
}

RelayStatus CRelayController::Status() const
{
    return ReadRelayStatus(m_core, m_listenSocket.IsListening(), m_listenSocket.Port(), m_trafficListener.IsPaused(),
                           m_watchedTimers.WatchedDue());
}
