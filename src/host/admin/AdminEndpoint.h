#pragma once
// The admin endpoint's three pages over the relay controller: /metrics (Prometheus text format),
// /status (JSON) and /healthz (200 while the relay listens and its loop answers, 503 otherwise).

#include "host/admin/AdminServer.h"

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

private:
    const CRelayController& m_controller;
    const CAcceptPolicy* m_pPolicy;
    std::string m_strVersion;
    CAdminServer m_server;
};
