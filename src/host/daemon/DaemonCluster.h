#pragma once
// The daemon as one node of a cluster: the node links and the NATS directory, made from the
// options, joined to the relay controller before it starts, and left in order when it stops.

#include "cluster/NatsDirectory.h"
#include "host/admin/RelayStatus.h"
#include "host/daemon/DaemonLog.h"
#include "host/daemon/DaemonOptions.h"
#include "net/NodeLinkHub.h"

#include <memory>
#include <optional>
#include <string>

class CRelayController;

class CDaemonCluster {
public:
    CDaemonCluster(CRelayController& controller, CDaemonLog& log) : m_controller(controller), m_log(log) {}
    ~CDaemonCluster();
    CDaemonCluster(const CDaemonCluster&) = delete;
    CDaemonCluster& operator=(const CDaemonCluster&) = delete;

    // Reads the secret, listens for node links, joins NATS under the node's name and joins the
    // controller to both. 0, or the exit status with the reason logged: 78 for a secret file or
    // settings that cannot work and for a node name another live node has, 1 when the links
    // cannot listen or NATS cannot be reached.
    int Start(const DaemonOptions::Cluster& options);
    // The orderly end, after the controller's Stop: this node's records leave the directory.
    void Leave();

    ClusterStatus Status() const;

private:
    CRelayController& m_controller;
    CDaemonLog& m_log;
    std::unique_ptr<CNodeLinkHub> m_pHub;
    std::unique_ptr<CNatsDirectory> m_pDirectory;
    bool m_bLeft = false;
};
