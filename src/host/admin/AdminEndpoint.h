#pragma once
// The admin endpoint's three pages over the relay controller: /metrics (Prometheus text format),
// /status (JSON) and /healthz (200 while the relay listens and its loop answers, 503 otherwise).

#include "host/admin/AdminServer.h"
#include "host/admin/BuildBudget.h"

#include "host/admin/RelayStatus.h"

#include <functional>
#include <optional>
#include <string>

class CAcceptPolicy;
class CRelayController;

class CAdminEndpoint {
public:
    CAdminEndpoint(const CRelayController& controller, const CAcceptPolicy* pPolicy, std::string strVersion,
                   AdminLimits limits = {});
    bool Listen(const std::string& strWhere, std::string& strError) { return m_server.Listen(strWhere, strError); }
    uint16_t Port() const { return m_server.Port(); }

    // /healthz is answered from two flags, never held back; /status and /metrics are built within
    // the budget (or are the ones built last).
    AdminResponse Respond(const std::string& strPath) const;
    // For tests: the time the budget goes by.
    void SetClock(std::function<CBuildBudget::Clock::time_point()> now) { m_now = std::move(now); }
    // A cluster's node: what /status and /metrics show of the cluster; /healthz answers 503 while
    // the node cannot admit logins.
    void SetClusterStatus(std::function<ClusterStatus()> status) { m_clusterStatus = std::move(status); }

private:
    std::string Page(std::optional<std::string>& last, const std::function<std::string()>& build) const;

    const CRelayController& m_controller;
    const CAcceptPolicy* m_pPolicy;
    std::string m_strVersion;
    // Logically const: what is held is a copy of what Respond would build.
    mutable CBuildBudget m_budget;
    mutable std::optional<std::string> m_lastStatus;
    mutable std::optional<std::string> m_lastMetrics;
    std::function<CBuildBudget::Clock::time_point()> m_now = [] { return CBuildBudget::Clock::now(); };
    CAdminServer m_server;
    std::function<ClusterStatus()> m_clusterStatus;

    RelayStatus Status() const;
};
