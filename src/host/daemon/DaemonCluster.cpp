/*
 * Starts this process as a cluster node, takes it out again and reports its state. Start goes from
 * the secret and the options to a listening link hub, then to the directory, which needs the
 * address the hub really got; the controller is joined to both before the directory starts. A
 * failed step logs its reason and returns an exit status, leaving what was already made to the
 * destructor. Status reads the directory, the hub and the controller's core and copies them into
 * one record.
 */
#include "host/daemon/DaemonCluster.h"

#include "host/RelayController.h"
#include "support/FirstLine.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kExitUnavailable = 1;
// Shorter secrets are accepted (the operator may have reasons) but said to be weak.
constexpr size_t kShortSecretBytes = 16;

// A secret in a file anyone may read is no secret: refused, as ssh refuses such a key. A FIFO or a
// device would block or never end, so only a regular file is read.
std::optional<std::string> ReadSecretFile(const std::string& strPath, CDaemonLog& log, std::string& strError)
{
    struct stat status {};
    if (stat(strPath.c_str(), &status) != 0) {
        strError = "cannot use the cluster secret file " + strPath + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // stat follows a symbolic link, so a link to a regular file passes here, and the permission
    // tests below are of the file it points to.
    if (!S_ISREG(status.st_mode)) {
        strError = "the cluster secret file " + strPath + " is not a regular file";
        return std::nullopt;
    }
    if (status.st_mode & S_IROTH) {
        strError = "the cluster secret file " + strPath + " is readable by everyone; chmod 600 it";
        return std::nullopt;
    }
    if (status.st_mode & S_IRGRP)
        log.Write(LogLevel::Warn, "the cluster secret file " + strPath + " is readable by its group");
    std::optional<std::string> strSecret = ReadFirstLine(strPath);
    if (!strSecret) {
        strError = "cannot read the cluster secret file " + strPath + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // A file whose first line is empty ends here even if later lines hold text, since only the
    // first is read.
    if (strSecret->empty()) {
        strError = "the cluster secret file " + strPath + " is empty";
        return std::nullopt;
    }
    // Counted in bytes: 15 warn and 16 do not. The warning gives the path, not the secret.
    if (strSecret->size() < kShortSecretBytes)
        log.Write(LogLevel::Warn, "the cluster secret in " + strPath + " is shorter than " +
                                      std::to_string(kShortSecretBytes) + " bytes: easy to guess");
    return strSecret;
}

// No path leaves strValue as it was and succeeds, so an option not given keeps the setting's
// default. A path that was given must yield a non-empty first line; pszWhat names the kind of file
// in the message.
bool ReadOptionalFile(const std::optional<std::string>& strPath, const char* pszWhat, std::string& strValue,
                      std::string& strError)
{
    if (!strPath)
        return true;
    const std::optional<std::string> strRead = ReadFirstLine(*strPath);
    if (!strRead || strRead->empty()) {
        strError = std::string("cannot read the ") + pszWhat + " file " + *strPath;
        return false;
    }
    strValue = *strRead;
    return true;
}

std::string HostName()
{
    // The array starts as zeros and gethostname is told of one byte less, so the name is ended
    // even where the system cuts a long one without an end mark.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

// Whether the links listen on every address (then the others reach this node at the address its
// NATS connection goes out from).
bool ListensEverywhere(const std::string& strListen)
{
    return strListen.rfind("0.0.0.0:", 0) == 0 || strListen.rfind("[::]:", 0) == 0;
}

LogLevel LevelOf(ClusterLogLevel level)
{
    switch (level) {
    case ClusterLogLevel::Error:
        return LogLevel::Error;
    case ClusterLogLevel::Warn:
        return LogLevel::Warn;
    case ClusterLogLevel::Info:
        return LogLevel::Info;
    case ClusterLogLevel::Debug:
        break;
    }
    return LogLevel::Debug;
}

} // namespace

// Members are destroyed in reverse order, the directory before the hub. Leave is not called from
// here, so an orderly end needs that call first.
CDaemonCluster::~CDaemonCluster() = default;

int CDaemonCluster::Start(const DaemonOptions::Cluster& options)
{
    std::string strError;
    auto fail = [&](int nStatus, const std::string& strText) {
        m_log.Write(LogLevel::Error, strText);
        return nStatus;
    };
    // The options must hold a secret file and servers here: both are dereferenced without a test.
    // Loading the options asks for the secret file whenever servers are given and the node is to
    // start.
    const std::optional<std::string> strSecret = ReadSecretFile(*options.m_strSecretFile, m_log, strError);
    if (!strSecret)
        return fail(kExitConfig, strError);

    ClusterSettings settings;
    settings.m_strUrls = *options.m_strServers;
    // Without --node-name the host name is used; a failure to read it comes back as an empty name,
    // caught below.
    settings.m_strNodeName = options.m_strNodeName.value_or(HostName());
    if (settings.m_strNodeName.empty())
        return fail(kExitConfig, "no --node-name, and the host name cannot be read");
    settings.m_nLeaseMs = options.m_nLeaseMs;
    settings.m_strCredentialsFile = options.m_strCredsFile.value_or("");
    settings.m_strUser = options.m_strUser.value_or("");
    settings.m_strTlsCaFile = options.m_strTlsCa.value_or("");
    settings.m_strTlsCertFile = options.m_strTlsCert.value_or("");
    settings.m_strTlsKeyFile = options.m_strTlsKey.value_or("");
    // The || stops at the first file that fails, so strError speaks of that one.
    if (!ReadOptionalFile(options.m_strPasswordFile, "NATS password", settings.m_strPassword, strError) ||
        !ReadOptionalFile(options.m_strTokenFile, "NATS token", settings.m_strToken, strError))
        return fail(kExitConfig, strError);

    NodeLinkSettings links;
    links.m_strNodeName = settings.m_strNodeName;
    links.m_secret.assign(strSecret->begin(), strSecret->end());
    links.m_strListen = options.m_strListen.value_or("0.0.0.0:0");
    // This callback and the directory's below hold a pointer to this object, so it must stay where
    // it is while the hub and the directory live. It owns both and cannot be copied.
    links.m_log = [this](const std::string& strLine) { m_log.Write(LogLevel::Info, "cluster: " + strLine); };
    m_pHub = std::make_unique<CNodeLinkHub>(m_controller.NodeLinkEvents(), links);
    // Listening comes before the directory is made: with port 0 the system picks the port, and
    // only a started hub can tell which one to announce.
    if (!m_pHub->Start(strError))
        return fail(kExitUnavailable, "cannot listen for node links on " + links.m_strListen + ": " + strError);
    // ":PORT" is completed by the directory with the local address of the NATS connection.
    if (options.m_strAdvertise)
        settings.m_strLinkAddress = *options.m_strAdvertise;
    else if (ListensEverywhere(links.m_strListen))
        settings.m_strLinkAddress = ":" + std::to_string(m_pHub->ListenPort());
    else
        settings.m_strLinkAddress = m_pHub->ListenAddress();
    // Checked only now because the link address, set just above, is part of the settings.
    if (const std::string strProblem = CheckClusterSettings(settings); !strProblem.empty())
        return fail(kExitConfig, strProblem);

    m_pDirectory = std::make_unique<CNatsDirectory>(settings, m_controller.ClusterDirectoryEvents());
    m_pDirectory->SetLog(
        [this](ClusterLogLevel level, const std::string& strLine) { m_log.Write(LevelOf(level), strLine); });
    // Before the directory starts: what it reports from then on is the core's.
    m_controller.JoinCluster(*m_pDirectory, *m_pHub);
    const ClusterStart started = m_pDirectory->Start();
    // There is no default case, so a compiler can warn when a result is added; one that matched no
    // case would go on to the message that the node joined.
    switch (started.m_result) {
    case ClusterStart::Result::Started:
        break;
    case ClusterStart::Result::NameInUse:
        return fail(kExitConfig, "cluster: the node name \"" + settings.m_strNodeName +
                                     "\" is in use by another live node: " + started.m_strMessage);
    case ClusterStart::Result::Invalid:
        return fail(kExitConfig, "cluster: " + started.m_strMessage);
    case ClusterStart::Result::Unreachable:
        // The servers go into the log through RedactedUrls, here and below; keep to that, as a URL
        // can hold credentials.
        return fail(kExitUnavailable,
                    "cluster: cannot join " + RedactedUrls(settings.m_strUrls) + ": " + started.m_strMessage);
    }
    m_log.Write(LogLevel::Info, "cluster: node \"" + settings.m_strNodeName + "\" joined " +
                                    RedactedUrls(settings.m_strUrls) + "; node links on " + m_pHub->ListenAddress() +
                                    ", announced as " + m_pDirectory->LinkAddress() + "; lease " +
                                    std::to_string(settings.m_nLeaseMs) + " ms");
    return 0;
}

void CDaemonCluster::Leave()
{
    // Does nothing when the directory was never made, and passes the call on once at most. The
    // flag also makes Status report that the node can no longer admit.
    if (m_pDirectory && !m_bLeft) {
        m_bLeft = true;
        m_pDirectory->Leave();
    }
}

ClusterStatus CDaemonCluster::Status() const
{
    ClusterStatus status;
    // A node whose start failed before the directory was made, or that was never started, reports
    // the empty record.
    if (!m_pDirectory || !m_pHub)
        return status;
    const ClusterMetrics metrics = m_pDirectory->Metrics();
    status.m_strNode = m_pDirectory->NodeName();
    status.m_strLinkAddress = m_pDirectory->LinkAddress();
    status.m_strNatsState = NatsStateName(metrics.m_natsState);
    status.m_bCanAdmit = metrics.m_bCanAdmit && !m_bLeft;
    for (const ClusterMember& member : metrics.m_members)
        status.m_members.push_back({member.m_strNode, member.m_strLinkAddress, member.m_bAlive, member.m_bSelf});
    const NodeLinkHubFigures figures = m_pHub->Figures();
    status.m_nRefusedHandshakes = figures.m_nRefusedHandshakes;
    status.m_nFailedDials = figures.m_nFailedDials;
    for (const NodeLinkFigures& link : figures.m_links) {
        ClusterLinkStatus entry;
        entry.m_strNode = link.m_strNode;
        entry.m_strAddress = link.m_strAddress;
        entry.m_bUp = link.m_bUp;
        entry.m_nBytesIn = link.m_nBytesIn;
        entry.m_nBytesOut = link.m_nBytesOut;
        entry.m_nFramesIn = link.m_nFramesIn;
        entry.m_nFramesOut = link.m_nFramesOut;
        entry.m_nMessagesIn = link.m_nMessagesIn;
        entry.m_nMessagesOut = link.m_nMessagesOut;
        entry.m_nUps = link.m_nUps;
        entry.m_nReconnects = link.m_nReconnects;
        entry.m_nDroppedMessages = link.m_nDroppedMessages;
        entry.m_nQueuedBytes = link.m_nQueuedBytes;
        status.m_links.push_back(std::move(entry));
    }
    if (const ClusterState* pCluster = m_controller.Core().Cluster()) {
        for (const auto& [strName, remote] : pCluster->m_remote) {
            // A remote name can hold a server claim, a viewer claim or both; each one present
            // becomes a row of its own, so one name may appear twice. A role of 0 gives true in
            // the second field.
            for (const auto* pClaim : {&remote.m_server, &remote.m_viewer}) {
                if (*pClaim)
                    status.m_remotePeers.push_back(
                        {(*pClaim)->m_strName, (*pClaim)->m_nRole == 0, (*pClaim)->m_strNode, (*pClaim)->m_nOrder});
            }
        }
        std::sort(status.m_remotePeers.begin(), status.m_remotePeers.end(),
                  [](const auto& a, const auto& b) { return a.m_nOrder < b.m_nOrder; });
    }
    status.m_nClaimsGranted = metrics.m_nClaimsGranted;
    status.m_nClaimsTaken = metrics.m_nClaimsTaken;
    status.m_nClaimsUnavailable = metrics.m_nClaimsUnavailable;
    // The bounds travel with the counts, so whoever prints the histogram need not know the
    // constants.
    status.m_latencyBoundsMs.assign(ClusterMetrics::kLatencyBoundsMs.begin(), ClusterMetrics::kLatencyBoundsMs.end());
    status.m_claimLatency.assign(metrics.m_claimLatency.begin(), metrics.m_claimLatency.end());
    status.m_nClaimLatencyCount = metrics.m_nClaimLatencyCount;
    status.m_nClaimLatencySumUs = metrics.m_nClaimLatencySumUs;
    status.m_nLeaseLosses = metrics.m_nLeaseLosses;
    status.m_nDeadNodesSeen = metrics.m_nDeadNodesSeen;
    status.m_nNatsReconnects = metrics.m_nReconnects;
    return status;
}
