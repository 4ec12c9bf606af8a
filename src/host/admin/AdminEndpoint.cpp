#include "host/admin/AdminEndpoint.h"

#include "host/RelayController.h"
#include "host/admin/RelayStatus.h"

namespace {

// A relay with thousands of peers builds its status in about a millisecond, and a scraper asks for
// it every few seconds: 5% of the loop's time, with a tenth of a second saved up, never stands in
// the way of either, and under a flood the sessions keep 95% of the loop.
constexpr double kBuildShare = 0.05;
constexpr auto kBuildBurst = std::chrono::milliseconds(100);

} // namespace

CAdminEndpoint::CAdminEndpoint(const CRelayController& controller, const CAcceptPolicy* pPolicy, std::string strVersion,
                               AdminLimits limits)
    : m_controller(controller),
      m_pPolicy(pPolicy),
      m_strVersion(std::move(strVersion)),
      m_budget(kBuildShare, kBuildBurst),
      m_server([this](const std::string& strPath) { return Respond(strPath); }, limits, {"/healthz"})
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
        return {200, "text/plain; version=0.0.4; charset=utf-8", Page(m_lastMetrics, [this] {
                    const RelayStatus status = Status();
                    MetricsSources sources;
                    sources.m_pStatus = &status;
                    sources.m_pCore = &m_controller.CoreCounters();
                    sources.m_pTraffic = &m_controller.Traffic();
                    sources.m_pPolicy = m_pPolicy;
                    sources.m_strVersion = m_strVersion;
                    return MetricsText(sources);
                })};
    }
    if (strPath == "/status")
        return {200, "application/json", Page(m_lastStatus, [this] { return StatusJson(Status()); })};
    return {404, "text/plain; charset=utf-8", "not found; try /metrics, /status or /healthz\n"};
}

std::string CAdminEndpoint::Page(std::optional<std::string>& last, const std::function<std::string()>& build) const
{
    const auto started = m_now();
    const bool bMayBuild = m_budget.MayBuild(started);
    if (last && !bMayBuild)
        return *last;
    last = build();
    m_budget.Spend(m_now() - started);
    return *last;
}
