#include "host/RelayController.h"

#include "settings/ConnectionSettings.h"
#include "settings/DefaultPassword.h"
#include "settings/LeadingInt.h"

#include <mutex>
#include <utility>

CRelayController::CRelayController(COperatorConsole& console, ControllerSettings settings)
    : m_console(console),
      m_settings(std::move(settings)),
      m_strPassword(DefaultPassword()),
      m_profile(m_settings.m_strProfilePath),
      m_presence(m_profile),
      m_gate(m_presence),
      m_gatedConsole(m_console, m_gate),
      m_hub(m_events, m_settings.m_netLimits, m_settings.m_netLimits.m_nIoThreads),
      m_listenSocket(m_events, m_hub),
      m_timers(m_events),
      m_trafficListener(m_listenSocket, m_traffic),
      m_watchedTimers(m_timers, CRelayCore::kAcceptTimer),
      m_connections(m_settings.m_nFirstConnection),
      m_core(m_trafficListener, m_watchedTimers, m_gatedConsole, m_presence, m_connections, m_settings.m_relayLimits)
{
    m_events.m_pTarget = &m_core;
    m_events.m_pHub = &m_hub;
    m_events.m_pTraffic = &m_trafficListener;
    m_clusterEvents.m_pTarget = &m_core;
    m_clusterEvents.m_pHub = &m_hub;
    m_hub.SetFlushGate([this](std::function<void()> post) { m_gate.Run(std::move(post)); });
}

CRelayController::~CRelayController()
{
    // Ending the process ends every connection anyway; stopping first also takes the presence
    // records of the dropped peers out of the profile.
    if (m_bRunning)
        Stop();
    // The links still to be released go through the gate, which must have nothing left to hold.
    m_presence.Drain();
    m_gate.RunReady();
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
    {
        std::lock_guard file(m_presence.FileMutex());
        LoadConnectionSettings(m_profile, loaded);
    }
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
    const std::vector<ListenAddress> everyIPv4 = {{"0.0.0.0", std::nullopt}};
    const auto& addresses = m_settings.m_listenAddresses.empty() ? everyIPv4 : m_settings.m_listenAddresses;
    if (!m_listenSocket.Listen(addresses, static_cast<uint16_t>(m_nPort), strError))
        return StartResult::ListenFailed;
    m_bRunning = true;
    m_console.SetRunning(true);
    m_console.ShowConsole(false);

    // The table is empty, so every presence record in the profile is a leftover of a run that
    // ended without its departures. Only now that the port is ours: a relay already serving it
    // from the same profile keeps its records.
    m_presence.RemoveLeftovers();

    if (!m_settings.m_bSaveConnectionSettings)
        return StartResult::Started;
    ConnectionSettings saved;
    saved.m_strIP = "localhost";
    saved.m_strPort = std::to_string(static_cast<int32_t>(m_nPort));
    saved.m_strPassword = m_strPassword;
    saved.m_strAlias = "Vexa Server";
    saved.m_nColors = 0;
    std::lock_guard file(m_presence.FileMutex());
    SaveConnectionSettings(m_profile, saved);
    return StartResult::Started;
}

void CRelayController::Stop()
{
    {
        CIoHub::CBatch batch(m_hub);
        m_core.Stop();
    }
    m_listenSocket.Close();
    m_presence.Drain();
    m_gate.RunReady();
    // What the last writes said goes out before the process may end.
    DeliverPresenceReports();
    m_trafficListener.Reset();
    m_bRunning = false;
    m_console.SetRunning(false);
}

void CRelayController::StopAccepting()
{
    m_listenSocket.Close();
}

size_t CRelayController::QueuedBytes() const
{
    size_t nBytes = 0;
    for (const auto& [nKey, peer] : m_core.Peers())
        nBytes += peer.m_pLink ? peer.m_pLink->QueuedBytes() : 0;
    return nBytes;
}

void CRelayController::SetActivityLog(CRelayCore::ActivityLog log)
{
    if (!log) {
        m_core.SetActivityLog(nullptr);
        return;
    }
    // A line tells of an event like the console does: after that event's records are written.
    m_core.SetActivityLog(
        [this, log = std::move(log)](const std::string& strLine) { m_gate.Run([log, strLine] { log(strLine); }); });
}

void CRelayController::SetPresenceLog(PresenceLog log)
{
    m_presenceLog = std::move(log);
    if (!m_presenceLog) {
        m_presence.SetReport(nullptr);
        m_pReportNotifier.reset();
        return;
    }
    m_pReportNotifier = std::make_unique<QSocketNotifier>(m_reportWake.Fd(), QSocketNotifier::Read);
    QObject::connect(m_pReportNotifier.get(), &QSocketNotifier::activated, m_pReportNotifier.get(),
                     [this] { DeliverPresenceReports(); });
    m_presence.SetReport([this](bool bFailed, const std::string& strText) {
        {
            std::lock_guard lock(m_reportMutex);
            m_reports.push_back({bFailed, strText});
        }
        m_reportWake.Signal();
    });
}

void CRelayController::DeliverPresenceReports()
{
    m_reportWake.Drain();
    std::vector<PresenceReport> reports;
    {
        std::lock_guard lock(m_reportMutex);
        reports.swap(m_reports);
    }
    if (m_presenceLog) {
        for (const PresenceReport& report : reports)
            m_presenceLog(report.m_bFailed, report.m_strText);
    }
}

void CRelayController::SetAcceptPolicy(CAcceptPolicy* pPolicy, CRateLimitedLog::Sink refusalLog)
{
    m_listenSocket.SetAcceptPolicy(pPolicy, std::move(refusalLog));
}

RelayStatus CRelayController::Status() const
{
    RelayStatus status = ReadRelayStatus(m_core, m_listenSocket.IsListening(), m_listenSocket.Port(),
                                         m_trafficListener.IsPaused(), m_watchedTimers.WatchedDue());
    const PresenceHealth presence = m_presence.Health();
    status.m_presence = {presence.m_bFailing, presence.m_nFailures, presence.m_nWaiting, presence.m_strLastError};
    status.m_nDroppedFrames = m_hub.DroppedFrames();
    status.m_passedOn = m_hub.PassedOn();
    status.m_nDroppedBytes = m_hub.DroppedBytes();
    const ReadRates& rates = m_hub.Rates();
    status.m_rates.m_nPeerRate = rates.m_nPeerRate;
    status.m_rates.m_nPeerBurst = rates.m_nPeerRate > 0 ? rates.PeerBurst() : 0;
    status.m_rates.m_nTotalRate = rates.m_total.Rate();
    status.m_rates.m_nHeldBackNow = rates.m_nHeldBackNow.load(std::memory_order_relaxed);
    status.m_rates.m_nHeldBackNs = rates.m_nHeldBackNs.load(std::memory_order_relaxed);
    return status;
}
