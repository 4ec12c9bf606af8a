#include "host/admin/AdminEndpoint.h"

#include "host/RelayController.h"
#include "host/admin/RelayStatus.h"

CAdminEndpoint::CAdminEndpoint(const CRelayController& controller, const CAcceptPolicy* pPolicy, std::string strVersion,
                               AdminLimits limits)
    : m_controller(controller),
      m_pPolicy(pPolicy),
      m_strVersion(std::move(strVersion)),
      m_server([this](const std::string& strPath) { return Respond(strPath); }, limits)
{
}

RelayStatus CAdminEndpoint::Status() const
{
    RelayStatus status = m_controller.Status();
    if (m_clusterStatus) {
        status.m_cluster = m_clusterStatus();
        for (PeerStatus& peer : status.m_peers)
            peer.m_strNode = status.m_cluster->m_strNode;
    }
    return status;
}

AdminResponse CAdminEndpoint::Respond(const std::string& strPath) const
{
    if (strPath == "/healthz") {
        // Answered on the relay's own loop: that this runs at all is the loop answering.
        if (m_controller.IsRunning() && m_controller.IsListening()) {
            if (m_clusterStatus && !m_clusterStatus().m_bCanAdmit)
                return {503, "text/plain; charset=utf-8", "not admitting: the cluster's directory is out of reach\n"};
            return {200, "text/plain; charset=utf-8", "ok\n"};
        }
        return {503, "text/plain; charset=utf-8", "not listening\n"};
    }
    if (strPath == "/metrics") {
        const RelayStatus status = Status();
        MetricsSources sources;
        sources.m_pStatus = &status;
        sources.m_pCore = &m_controller.CoreCounters();
        sources.m_pTraffic = &m_controller.Traffic();
        sources.m_pPolicy = m_pPolicy;
        sources.m_strVersion = m_strVersion;
        return {200, "text/plain; version=0.0.4; charset=utf-8", MetricsText(sources)};
    }
    if (strPath == "/status")
        return {200, "application/json", StatusJson(Status())};
    return {404, "text/plain; charset=utf-8", "not found; try /metrics, /status or /healthz\n"};
}
