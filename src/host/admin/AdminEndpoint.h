#pragma once
// The admin endpoint's three pages over the relay controller: /metrics (Prometheus text format),
// /status (JSON) and /healthz (200 while the relay listens and its loop answers, 503 otherwise).

#include "host/admin/AdminServer.h"

#include "host/admin/RelayStatus.h"

#include <functional>
#include <string>

class CAcceptPolicy;
class CRelayController;

class CAdminEndpoint {
public:
    CAdminEndpoint(const CRelayController& controller, const CAcceptPolicy* pPolicy, std::string strVersion,
                   AdminLimits limits = {});
    bool Listen(const std::string& strWhere, std::string& strError) { return m_server.Listen(strWhere, strError); }
    uint16_t Port() const { return m_server.Port(); }

    AdminResponse Respond(const std::string& strPath) const;
    // A cluster's node: what /status and /metrics show of the cluster; /healthz answers 503 while
    // the node cannot admit logins.
    void SetClusterStatus(std::function<ClusterStatus()> status) { m_clusterStatus = std::move(status); }

private:
    const CRelayController& m_controller;
    const CAcceptPolicy* m_pPolicy;
    std::string m_strVersion;
    CAdminServer m_server;
    std::function<ClusterStatus()> m_clusterStatus;

    RelayStatus Status() const;
};
