/*
 * Turns the relay's live state into a snapshot and renders that snapshot as Prometheus text for
 * scrapers or as JSON. ReadRelayStatus walks the core's peer table and fills in the peers, the
 * pending counts and the listener; the rate, presence, passed-on, dropped and cluster figures keep
 * their defaults until the caller sets them, so that has to happen before rendering. StatusJson
 * works from the snapshot alone, while MetricsText also reads running counters, the accept policy
 * and the process's own figures. Both leave out the cluster part when the snapshot has no cluster
 * status.
 */
#include "host/status/RelayStatus.h"

#include "host/admin/ProcessMetrics.h"
#include "net/IoHub.h"
#include "relay/PeerTable.h"
#include "relay/RelayCore.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace {

// Gives the value of the "reason" label for a refusal. The value is part of a series' identity in
// Prometheus, so changing a string here ends the old series and starts a new one. Each reason
// needs a name of its own: two that both came out as "other" would give two samples with the same
// name and labels in one scrape.
const char* RefusalName(int nReason)
{
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // out a reason added without a name.
    switch (static_cast<RefusalReason>(nReason)) {
    case RefusalReason::WrongPassword:
        return "wrong_password";
    case RefusalReason::ViewerNameTaken:
        return "viewer_name_taken";
    case RefusalReason::NameTaken:
        return "name_taken";
    case RefusalReason::RelayFull:
        return "relay_full";
    case RefusalReason::TooManyWaiting:
        return "too_many_waiting";
    case RefusalReason::ClaimUnavailable:
        return "claim_unavailable";
    case RefusalReason::Count:
        break;
    }
    // Reached for Count and for numbers that match no case, since the argument is a plain int.
    return "other";
}

// Works like RefusalName, for the causes in vexa_relay_connections_ended_total; the same rule of
// one distinct, lasting name per cause holds.
const char* EndName(int nReason)
{
    switch (static_cast<CloseCause>(nReason)) {
    case CloseCause::QueueOverLimit:
        return "queue_over_limit";
    case CloseCause::IoTimeout:
        return "io_timeout";
    case CloseCause::FrameTooLarge:
        return "frame_too_large";
    case CloseCause::KeepaliveTimeout:
        return "keepalive_timeout";
    case CloseCause::PeerReset:
        return "peer_reset";
    case CloseCause::SocketError:
        return "socket_error";
    case CloseCause::FrameDeadline:
        return "frame_deadline";
    case CloseCause::IncompleteOverBudget:
        return "incomplete_frames_over_budget";
    case CloseCause::TotalQueueOverLimit:
        return "total_queue_over_limit";
    case CloseCause::LoginNotAnswered:
        return "login_not_answered";
    case CloseCause::Count:
        break;
    }
    return "other";
}

// Builds the Prometheus text format in memory. The format wants a family's HELP and TYPE lines
// first and its samples in one group after them, and this class does not check that: callers call
// Family once, then write that family's samples before they start the next.
class CMetricsWriter {
public:
    void Family(const char* pszName, const char* pszType, const char* pszHelp)
    {
        // The help text goes out unescaped, so it must hold no line break or backslash.
        m_out << "# HELP " << pszName << ' ' << pszHelp << "\n# TYPE " << pszName << ' ' << pszType << '\n';
    }
    // Takes nanoseconds, so callers with other units convert first; the output is in seconds, the
    // base unit Prometheus uses, rounded to a microsecond.
    void SampleSeconds(const char* pszName, uint64_t nNanoseconds)
    {
        // The largest 64-bit count of nanoseconds is about 18446744073 seconds: 11 digits, a
        // separator and 6 decimals, 18 characters, which fits.
        char text[32];
        std::snprintf(text, sizeof text, "%.6f", static_cast<double>(nNanoseconds) / 1e9);
        m_out << pszName << ' ' << text << '\n';
    }
    // strLabels goes between the braces as it is, so it must already be quoted and escaped, as
    // Label returns it. The default empty string writes a sample with no braces.
    void Sample(const char* pszName, uint64_t nValue, const std::string& strLabels = {})
    {
        m_out << pszName;
        if (!strLabels.empty())
            m_out << '{' << strLabels << '}';
        m_out << ' ' << nValue << '\n';
    }
    std::string Text() const { return m_out.str(); }

private:
    std::ostringstream m_out;
};

// Makes one name="value" pair for Sample. Backslash, quote and line break are escaped as the text
// format demands; a raw quote would end the value early and a raw line break would cut the sample
// in two. A value of a"b becomes name="a\"b".
std::string Label(const char* pszName, const std::string& strValue)
{
    std::string strOut = std::string(pszName) + "=\"";
    for (char c : strValue) {
        // The backslash is put in front and the character itself follows at the end of the loop,
        // whereas a line break is replaced altogether, which is why that branch continues.
        if (c == '\\' || c == '"')
            strOut += '\\';
        if (c == '\n') {
            strOut += "\\n";
            continue;
        }
        strOut += c;
    }
    return strOut + '"';
}

// Called by MetricsText only when the snapshot has a cluster status, so a relay on its own exports
// none of these families. Nearly all figures come from that status; the link losses and the
// unreadable node messages are counted by the core and read from its counters.
void ClusterMetrics(CMetricsWriter& out, const ClusterStatus& cluster, const RelayCounters& core)
{
    out.Family("vexa_cluster_can_admit", "gauge", "1 while this node may admit logins (its directory answers).");
    out.Sample("vexa_cluster_can_admit", cluster.m_bCanAdmit ? 1 : 0);
    out.Family("vexa_cluster_nats_connected", "gauge", "1 while the connection to NATS is up.");
    // The state is compared as text, so any wording other than exactly "connected" is reported as
    // 0.
    out.Sample("vexa_cluster_nats_connected", cluster.m_strNatsState == "connected" ? 1 : 0);
    // The member list can hold nodes that are no longer alive, so its size would be too high; only
    // the live ones are counted.
    uint64_t nAlive = 0;
    for (const ClusterMemberStatus& member : cluster.m_members)
        nAlive += member.m_bAlive ? 1 : 0;
    out.Family("vexa_cluster_members", "gauge", "Live nodes of the cluster, this one included.");
    out.Sample("vexa_cluster_members", nAlive);
    out.Family("vexa_cluster_remote_peers", "gauge", "Peers of the other nodes, as this node's directory holds them.");
    out.Sample("vexa_cluster_remote_peers", cluster.m_remotePeers.size());
    out.Family("vexa_cluster_claims_total", "counter", "Answers to this node's name claims, by result.");
    out.Sample("vexa_cluster_claims_total", cluster.m_nClaimsGranted, Label("result", "granted"));
    out.Sample("vexa_cluster_claims_total", cluster.m_nClaimsTaken, Label("result", "taken"));
    out.Sample("vexa_cluster_claims_total", cluster.m_nClaimsUnavailable, Label("result", "unavailable"));
    out.Family("vexa_cluster_claim_latency_seconds", "histogram", "From a claim to its answer.");
    // Prometheus buckets are cumulative, while m_claimLatency is added up here as a separate count
    // for each range. Counts of 3, 2 and 1 with bounds of 5 and 10 ms are written as 3 for
    // le="0.005", 5 for le="0.010" and 6 for le="+Inf".
    uint64_t nCumulative = 0;
    for (size_t i = 0; i < cluster.m_claimLatency.size(); ++i) {
        nCumulative += cluster.m_claimLatency[i];
        char bound[32];
        // The slot after the last bound is the open-ended one. m_claimLatency therefore has to
        // have exactly one entry more than m_latencyBoundsMs: with fewer the required +Inf bucket
        // would be absent, with more it would be written twice.
        if (i < cluster.m_latencyBoundsMs.size())
            std::snprintf(bound, sizeof bound, "%.3f", cluster.m_latencyBoundsMs[i] / 1000.0);
        else
            std::snprintf(bound, sizeof bound, "+Inf");
        out.Sample("vexa_cluster_claim_latency_seconds_bucket", nCumulative, Label("le", bound));
    }
    // The sum is kept in microseconds and SampleSeconds takes nanoseconds, hence the factor of
    // 1000.
    out.SampleSeconds("vexa_cluster_claim_latency_seconds_sum", cluster.m_nClaimLatencySumUs * 1000);
    // The histogram format expects this count to equal the +Inf bucket, so the two have to be
    // updated together where claims are counted.
    out.Sample("vexa_cluster_claim_latency_seconds_count", cluster.m_nClaimLatencyCount);
    out.Family("vexa_cluster_lease_losses_total", "counter",
               "Names of this node another node took while this one was cut off from NATS.");
    out.Sample("vexa_cluster_lease_losses_total", cluster.m_nLeaseLosses);
    out.Family("vexa_cluster_dead_nodes_total", "counter", "Nodes this one found dead (their lease ran out).");
    out.Sample("vexa_cluster_dead_nodes_total", cluster.m_nDeadNodesSeen);
    out.Family("vexa_cluster_nats_reconnects_total", "counter", "Times the connection to NATS was made again.");
    out.Sample("vexa_cluster_nats_reconnects_total", cluster.m_nNatsReconnects);
    out.Family("vexa_cluster_link_losses_total", "counter",
               "Node links that went down or fell behind, each ending the peers whose frames it may have lost.");
    out.Sample("vexa_cluster_link_losses_total", Read(core.m_nLinkLosses));
    out.Family("vexa_cluster_node_messages_refused_total", "counter",
               "Messages from other nodes whose header could not be read (dropped).");
    out.Sample("vexa_cluster_node_messages_refused_total", Read(core.m_nNodeMessagesBad));
    out.Family("vexa_cluster_link_handshakes_refused_total", "counter", "Node links that did not prove the secret.");
    out.Sample("vexa_cluster_link_handshakes_refused_total", cluster.m_nRefusedHandshakes);
    struct LinkFamily {
        const char* pszName;
        const char* pszHelp;
        // Names the field of ClusterLinkStatus to print, so that one loop can serve the whole
        // table. Null marks the up gauge, whose source is a flag and not a 64-bit counter; the
        // loop takes both the family's type and its value from that.
        uint64_t ClusterLinkStatus::*pMember;
    };
    const LinkFamily links[] = {
        {"vexa_cluster_link_up", "1 while the link to the node is up.", nullptr},
        {"vexa_cluster_link_sent_bytes_total", "Bytes written on the link to the node.",
         &ClusterLinkStatus::m_nBytesOut},
        {"vexa_cluster_link_received_bytes_total", "Bytes read from the link to the node.",
         &ClusterLinkStatus::m_nBytesIn},
        {"vexa_cluster_link_sent_frames_total", "Peer frames sent to the node.", &ClusterLinkStatus::m_nFramesOut},
        {"vexa_cluster_link_received_frames_total", "Peer frames received from the node.",
         &ClusterLinkStatus::m_nFramesIn},
        {"vexa_cluster_link_reconnects_total", "Times the link to the node came up again.",
         &ClusterLinkStatus::m_nReconnects},
    };
    // Families are the outer loop and links the inner one because a family's samples must stay
    // together; going link by link would scatter them. With no links, the HELP and TYPE lines are
    // still written.
    for (const LinkFamily& family : links) {
        out.Family(family.pszName, family.pMember ? "counter" : "gauge", family.pszHelp);
        for (const ClusterLinkStatus& link : cluster.m_links)
            out.Sample(family.pszName, family.pMember ? link.*family.pMember : (link.m_bUp ? 1 : 0),
                       Label("node", link.m_strNode));
    }
}

} // namespace

// Copies what the views need out of the core, so the result can be rendered later without touching
// the peer table. The table is walked by reference and must not change during the call.
// acceptTimerDue is passed through only for a pause that a timer may end.
RelayStatus ReadRelayStatus(const CRelayCore& core, bool bListening, uint16_t nPort, bool bPaused,
                            std::optional<std::chrono::system_clock::time_point> acceptTimerDue)
{
    RelayStatus status;
    const auto& peers = core.Peers();
    for (const auto& [nKey, peer] : peers) {
        PeerStatus entry;
        entry.m_nConnection = nKey;
        entry.m_strName = peer.m_strName;
        entry.m_bServer = IsServer(peer);
        // Attachments are stored on the server's side only. A server's partners are its own viewer
        // names; a viewer's are found by searching the other peers for servers that list its name.
        // The search does not stop at the first match, so a viewer listed by two servers gets
        // both. The cost grows with viewers times peers.
        if (entry.m_bServer) {
            entry.m_partners.assign(peer.m_viewers.begin(), peer.m_viewers.end());
        } else {
            for (const auto& [nOther, other] : peers) {
                if (IsServer(other) && other.m_viewers.contains(peer.m_strName))
                    entry.m_partners.push_back(other.m_strName);
            }
        }
        // A peer without a link is still listed, with the default address and figures and no
        // connection time. Figures() is called once, so that all the values of an entry come from
        // the same reading.
        if (peer.m_pLink) {
            const LinkFigures figures = peer.m_pLink->Figures();
            entry.m_strAddress = figures.m_remote.m_strAddress;
            entry.m_nPort = figures.m_remote.m_nPort;
            entry.m_nBytesIn = figures.m_nBytesIn;
            entry.m_nBytesOut = figures.m_nBytesOut;
            entry.m_nFramesIn = figures.m_nFramesIn;
            entry.m_nFramesOut = figures.m_nFramesOut;
            entry.m_nQueuedBytes = figures.m_nQueuedBytes;
            entry.m_connectedSince = figures.m_connectedSince;
            entry.m_bHeldBack = figures.m_bHeldBack;
            // Nanoseconds to whole milliseconds, rounded down: 1,999,999 ns gives 1.
            entry.m_nHeldBackMs = figures.m_nHeldBackNs / 1000000;
        }
        status.m_nQueuedBytes += entry.m_nQueuedBytes;
        status.m_peers.push_back(std::move(entry));
    }
    // Held connections are counted among the pending ones and also reported by themselves. With 5
    // pending and 2 held in the core, m_nPending is 7 and m_nHeld is 2, so adding the two fields
    // would count the held ones twice.
    status.m_nPending = core.PendingCount() + core.HeldCount();
    status.m_nHeld = core.HeldCount();

    ListenerStatus& listener = status.m_listener;
    listener.m_bListening = bListening;
    listener.m_nPort = nPort;
    listener.m_bAccepting = bListening && !bPaused;
    // A reason is given only for a listening relay that is paused; in the other states the text
    // and the time stay empty, and StatusJson then omits both keys.
    if (bListening && bPaused) {
        const RelayLimits& limits = core.Limits();
        // Tested first, so a full relay is reported as full even if another cause applies too. No
        // end time is set here, since room comes from a peer leaving and not from a timer.
        if (peers.size() >= static_cast<size_t>(limits.m_nMaxPeers)) {
            listener.m_strPausedWhy = "the relay is full (" + std::to_string(limits.m_nMaxPeers) + " peers)";
        } else if (limits.m_acceptPacing == AcceptPacing::PerSource) {
            listener.m_strPausedWhy = "too many connections wait for their login";
            listener.m_pausedUntil = acceptTimerDue; // set while a failed accept waits to be tried again
        } else {
            // Under the other kinds of pacing a pause is reported with the time its timer is due;
            // if no time was passed in, the field stays empty.
            listener.m_strPausedWhy = "accept pause";
            listener.m_pausedUntil = acceptTimerDue;
        }
    }
    return status;
}

// The status, core and traffic pointers are dereferenced unchecked and must be set; the policy
// pointer may be null. Counters are read while the text is being built, whereas the status was
// taken earlier, so related figures can differ slightly within one scrape.
std::string MetricsText(const MetricsSources& sources)
{
    CMetricsWriter out;
    const RelayStatus& status = *sources.m_pStatus;
    const RelayCounters& core = *sources.m_pCore;
    const TrafficCounters& traffic = *sources.m_pTraffic;

    out.Family("vexa_relay_build_info", "gauge", "The relay's version.");
    // The value is a constant 1 and the information is in the label, the usual Prometheus way to
    // publish text.
    out.Sample("vexa_relay_build_info", 1, Label("version", sources.m_strVersion));
    out.Family("vexa_relay_listening", "gauge", "1 while the relay listens.");
    out.Sample("vexa_relay_listening", status.m_listener.m_bListening ? 1 : 0);
    out.Family("vexa_relay_accepting", "gauge", "1 while new connections are accepted, 0 while accepting is paused.");
    out.Sample("vexa_relay_accepting", status.m_listener.m_bAccepting ? 1 : 0);

    // Only servers are counted; viewers are the rest, so the two samples always add up to the
    // number of peers in the snapshot.
    uint64_t nServers = 0;
    for (const PeerStatus& peer : status.m_peers)
        nServers += peer.m_bServer ? 1 : 0;
    out.Family("vexa_relay_peers", "gauge", "Admitted peers by role.");
    out.Sample("vexa_relay_peers", nServers, Label("role", "server"));
    out.Sample("vexa_relay_peers", status.m_peers.size() - nServers, Label("role", "viewer"));
    out.Family("vexa_relay_pending_connections", "gauge", "Accepted connections that have not logged in.");
    out.Sample("vexa_relay_pending_connections", status.m_nPending);
    out.Family("vexa_relay_queued_bytes", "gauge", "Output queued for admitted peers, not yet taken by their kernels.");
    out.Sample("vexa_relay_queued_bytes", status.m_nQueuedBytes);
    out.Family("vexa_relay_frames_dropped_total", "counter",
               "Frames queued for a peer that did not go out whole because its connection closed first.");
    out.Sample("vexa_relay_frames_dropped_total", status.m_nDroppedFrames);
    out.Family("vexa_relay_bytes_dropped_total", "counter", "The bytes of those frames that were not written.");
    out.Sample("vexa_relay_bytes_dropped_total", status.m_nDroppedBytes);
    out.Family("vexa_relay_frames_passed_on_total", "counter",
               "Frames of screen data and events the I/O threads passed on by themselves, on the core's routes.");
    // Summed over the message kinds. The same frames are added again, kind by kind, to
    // vexa_relay_frames_received_total further down, so this total is a share of that one and not
    // an addition to it.
    uint64_t nPassedOn = 0;
    for (uint64_t nFrames : status.m_passedOn.m_framesIn)
        nPassedOn += nFrames;
    out.Sample("vexa_relay_frames_passed_on_total", nPassedOn);

    const RateStatus& rates = status.m_rates;
    out.Family("vexa_relay_peer_rate_limit_bytes_per_second", "gauge", "What one peer may send a second; 0: no limit.");
    out.Sample("vexa_relay_peer_rate_limit_bytes_per_second", rates.m_nPeerRate);
    out.Family("vexa_relay_peer_burst_bytes", "gauge", "What one peer may send at once beyond its rate.");
    out.Sample("vexa_relay_peer_burst_bytes", rates.m_nPeerBurst);
    out.Family("vexa_relay_total_rate_limit_bytes_per_second", "gauge",
               "What all peers together may send a second; 0: no limit.");
    out.Sample("vexa_relay_total_rate_limit_bytes_per_second", rates.m_nTotalRate);
    out.Family("vexa_relay_held_connections", "gauge",
               "Per-source pacing: accepted connections held, not yet greeted, until their address's pause ends.");
    out.Sample("vexa_relay_held_connections", status.m_nHeld);
    out.Family("vexa_relay_connections_held_back", "gauge", "Connections not read at this moment for the rate limits.");
    out.Sample("vexa_relay_connections_held_back", rates.m_nHeldBackNow);
    out.Family("vexa_relay_held_back_seconds_total", "counter",
               "Time connections were not read for the rate limits, added over every connection.");
    out.SampleSeconds("vexa_relay_held_back_seconds_total", rates.m_nHeldBackNs);

    out.Family("vexa_relay_presence_write_failures_total", "counter",
               "Writes of the presence records that the profile refused (each is tried again).");
    out.Sample("vexa_relay_presence_write_failures_total", status.m_presence.m_nFailures);
    out.Family("vexa_relay_presence_records_failing", "gauge",
               "1 while some presence records in the profile do not match the table.");
    out.Sample("vexa_relay_presence_records_failing", status.m_presence.m_bFailing ? 1 : 0);

    out.Family("vexa_relay_connections_accepted_total", "counter", "Connections accepted and handed to the relay.");
    out.Sample("vexa_relay_connections_accepted_total", Read(core.m_nAccepted));
    out.Family("vexa_relay_peers_admitted_total", "counter", "Logins admitted into the peer table.");
    out.Sample("vexa_relay_peers_admitted_total", Read(core.m_nAdmitted));
    out.Family("vexa_relay_connections_refused_total", "counter", "Connections refused, by reason.");
    // Runs over the enum's numbers up to Count, so a new reason is exported without a change here,
    // though it needs its name in RefusalName. Reasons that never occurred are written as 0, which
    // lets rates be computed from the first event on.
    for (int nReason = 0; nReason < static_cast<int>(RefusalReason::Count); ++nReason) {
        if (nReason == static_cast<int>(RefusalReason::ClaimUnavailable) && !status.m_cluster)
            continue; // a relay of its own claims nothing
        out.Sample("vexa_relay_connections_refused_total", Read(core.m_refused[nReason]),
                   Label("reason", RefusalName(nReason)));
    }
    // These refusals are counted by the accept policy and not by the core, but belong to the same
    // family, so they have to be written before the next call to Family. Without a policy the
    // three series are absent, not 0.
    if (sources.m_pPolicy) {
        out.Sample("vexa_relay_connections_refused_total", sources.m_pPolicy->Count(AcceptVerdict::Denied),
                   Label("reason", "deny_list"));
        out.Sample("vexa_relay_connections_refused_total", sources.m_pPolicy->Count(AcceptVerdict::NotAllowed),
                   Label("reason", "not_on_allow_list"));
        out.Sample("vexa_relay_connections_refused_total", sources.m_pPolicy->Count(AcceptVerdict::TooManyFromAddress),
                   Label("reason", "per_address_limit"));
    }
    out.Family("vexa_relay_admission_timeouts_total", "counter", "Connections ended for no login before the deadline.");
    out.Sample("vexa_relay_admission_timeouts_total", Read(core.m_nAdmissionTimeouts));
    out.Family("vexa_relay_departures_total", "counter", "Admitted peers that left the table.");
    out.Sample("vexa_relay_departures_total", Read(core.m_nDepartures));
    out.Family("vexa_relay_accept_pauses_total", "counter", "Times accepting was paused.");
    out.Sample("vexa_relay_accept_pauses_total", Read(core.m_nAcceptPauses));

    out.Family("vexa_relay_connections_ended_total", "counter",
               "Connections the relay ended for a fault, by reason; queue_over_limit ends a peer with the frames it "
               "had queued.");
    for (int nReason = 0; nReason < static_cast<int>(CloseCause::Count); ++nReason)
        out.Sample("vexa_relay_connections_ended_total", Read(traffic.m_ended[nReason]),
                   Label("reason", EndName(nReason)));

    // What went through the core, and what the I/O threads passed on by themselves.
    struct Family {
        // One row for each per-kind family. Both pointers lead to arrays indexed by kind slot: the
        // core's counters and the matching figures from the I/O threads. A row has to pair the
        // same direction and unit in both, or the sums mean nothing.
        const char* pszName;
        const char* pszHelp;
        const Counter* pCounters;
        const uint64_t* pPassedOn;
    };
    const PassedOnTraffic& passed = status.m_passedOn;
    // The loop below uses one index for both sets of arrays. If their sizes came apart, it could
    // read past the end of the shorter one or add up different kinds, so the build stops instead.
    static_assert(kPassedOnKindSlots == kKindSlots);
    const Family families[] = {
        {"vexa_relay_frames_received_total", "Frames received, by message kind.", traffic.m_framesIn,
         passed.m_framesIn},
        {"vexa_relay_bytes_received_total", "Bytes of frames received, by message kind.", traffic.m_bytesIn,
         passed.m_bytesIn},
        {"vexa_relay_frames_queued_total", "Frames queued for peers (not all of them written), by message kind.",
         traffic.m_framesOut, passed.m_framesOut},
        {"vexa_relay_bytes_queued_total", "Bytes of frames queued for peers, by message kind.", traffic.m_bytesOut,
         passed.m_bytesOut},
    };
    for (const Family& family : families) {
        out.Family(family.pszName, "counter", family.pszHelp);
        // Counting from 1 and taking the remainder moves slot 0 to the end: with 4 slots the order
        // would be 1, 2, 3, 0. Each slot is still visited exactly once.
        for (int nSlot = 1; nSlot <= kKindSlots; ++nSlot) {
            const int nIndex = nSlot % kKindSlots; // "other" last
            // Frames passed on by the I/O threads are not in the core's counters, so a kind's true
            // total is the sum of the two.
            out.Sample(family.pszName, Read(family.pCounters[nIndex]) + family.pPassedOn[nIndex],
                       Label("kind", KindSlotName(nIndex)));
        }
    }
    if (status.m_cluster)
        ClusterMetrics(out, *status.m_cluster, core);

    // Read at the moment of the call, not taken from the snapshot. The process_ names are the ones
    // Prometheus client libraries use, so common dashboards find them.
    const ProcessFigures process = ReadProcessFigures();
    out.Family("process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
    // Turned into nanoseconds only because SampleSeconds takes them: 2.5 seconds becomes
    // 2,500,000,000 and is divided back there.
    out.SampleSeconds("process_cpu_seconds_total", static_cast<uint64_t>(process.m_dCpuSeconds * 1e9));
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory, in bytes.");
    out.Sample("process_resident_memory_bytes", process.m_nResidentBytes);
    out.Family("process_open_fds", "gauge", "Open file descriptors.");
    out.Sample("process_open_fds", process.m_nOpenDescriptors);
    out.Family("process_max_fds", "gauge", "The most file descriptors the process may open.");
    out.Sample("process_max_fds", process.m_nMaxDescriptors);
    // Left out when the start time is unknown, since a 0 would read as a start in 1970. A
    // present-day time is about 1.7e18 ns, well within 64 bits, and the rounding of a double at
    // that size stays below the six decimals printed.
    if (process.m_startTime) {
        out.Family("process_start_time_seconds", "gauge", "Start time of the process, in seconds since the epoch.");
        out.SampleSeconds("process_start_time_seconds", static_cast<uint64_t>(*process.m_startTime * 1e9));
    }
    return out.Text();
}

std::string JsonString(const std::string& strText)
{
    std::string strOut = "\"";
    for (const char c : strText) {
        // Where char is signed, a byte such as 0xe9 would be negative and print as ffffffe9, too
        // long for the escape and its buffer. As an unsigned value it takes four hex digits, so
        // the escape needs 6 characters and the terminator.
        const auto nByte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += c;
        } else if (nByte < 0x20 || nByte >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", nByte);
            strOut += escaped;
        } else {
            strOut += c;
        }
    }
    return strOut + '"';
}

// Writes a time in UTC in ISO 8601 form with milliseconds, for times from 1970 on. 1500 ms after
// the epoch gives 1970-01-01T00:00:01.500Z: the division yields second 1 and the remainder the
// 500.
std::string TimeText(std::chrono::system_clock::time_point time)
{
    const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const std::time_t nSeconds = static_cast<std::time_t>(nMs / 1000);
    std::tm parts{};
    // The _r form fills the caller's own structure; plain gmtime shares a static one, which
    // another thread could overwrite.
    gmtime_r(&nSeconds, &parts);
    char text[96];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. Even if all seven numbers
    // took 11 characters, the text would need 77 plus 7 separators and the terminator, 85 in all,
    // within the buffer.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(nMs % 1000));
    return text;
}

// Returns one JSON object without a line break at its end, which StatusJson places under its
// "cluster" key. Names, addresses and the state go through JsonString; numbers and flags are
// written directly.
std::string ClusterJson(const ClusterStatus& cluster)
{
    std::ostringstream out;
    out << "{\"node\": " << JsonString(cluster.m_strNode)
        << ", \"link_address\": " << JsonString(cluster.m_strLinkAddress)
        << ", \"nats\": " << JsonString(cluster.m_strNatsState)
        << ", \"can_admit\": " << (cluster.m_bCanAdmit ? "true" : "false") << ",\n    \"members\": [";
    // Empty before the first element and a comma from then on, so no comma leads or trails and an
    // empty list comes out as [].
    const char* pszSeparator = "";
    for (const ClusterMemberStatus& member : cluster.m_members) {
        out << pszSeparator << "{\"node\": " << JsonString(member.m_strNode)
            << ", \"link_address\": " << JsonString(member.m_strLinkAddress)
            << ", \"alive\": " << (member.m_bAlive ? "true" : "false")
            << ", \"self\": " << (member.m_bSelf ? "true" : "false") << "}";
        pszSeparator = ", ";
    }
    out << "],\n    \"links\": [";
    // Reset for each array; otherwise a list that follows a non-empty one would begin with a
    // comma, which is not valid JSON.
    pszSeparator = "";
    for (const ClusterLinkStatus& link : cluster.m_links) {
        out << pszSeparator << "{\"node\": " << JsonString(link.m_strNode)
            << ", \"address\": " << JsonString(link.m_strAddress) << ", \"up\": " << (link.m_bUp ? "true" : "false")
            << ", \"bytes_in\": " << link.m_nBytesIn << ", \"bytes_out\": " << link.m_nBytesOut
            << ", \"frames_in\": " << link.m_nFramesIn << ", \"frames_out\": " << link.m_nFramesOut
            << ", \"messages_in\": " << link.m_nMessagesIn << ", \"messages_out\": " << link.m_nMessagesOut
            << ", \"reconnects\": " << link.m_nReconnects << ", \"dropped_messages\": " << link.m_nDroppedMessages
            << ", \"queued_bytes\": " << link.m_nQueuedBytes << "}";
        pszSeparator = ", ";
    }
    out << "],\n    \"remote_peers\": [";
    pszSeparator = "";
    for (const ClusterPeerStatus& peer : cluster.m_remotePeers) {
        out << pszSeparator << "{\"name\": " << JsonString(peer.m_strName)
            << ", \"role\": " << (peer.m_bServer ? "\"server\"" : "\"viewer\"")
            << ", \"node\": " << JsonString(peer.m_strNode) << ", \"order\": " << peer.m_nOrder << "}";
        pszSeparator = ", ";
    }
    out << "]}";
    return out.str();
}

// Writes the document by hand in a fixed key order. Values that may be unknown (paused_why,
// paused_until, last_error, connected_since, node, cluster) are left out rather than written as
// null, so readers have to allow for their absence.
std::string StatusJson(const RelayStatus& status)
{
    std::ostringstream out;
    const ListenerStatus& listener = status.m_listener;
    // Not listening is tested first, so "paused" means that the relay listens but does not accept.
    out << "{\n  \"listener\": {\"listening\": " << (listener.m_bListening ? "true" : "false")
        << ", \"port\": " << listener.m_nPort << ", \"state\": "
        << JsonString(!listener.m_bListening  ? "stopped"
                      : listener.m_bAccepting ? "accepting"
                                              : "paused");
    if (!listener.m_strPausedWhy.empty())
        out << ", \"paused_why\": " << JsonString(listener.m_strPausedWhy);
    if (listener.m_pausedUntil)
        out << ", \"paused_until\": " << JsonString(TimeText(*listener.m_pausedUntil));
    const RateStatus& rates = status.m_rates;
    // Held connections are included in pending_connections and, unlike in the metrics, are not
    // listed separately.
    out << "},\n  \"pending_connections\": " << status.m_nPending << ",\n  \"queued_bytes\": " << status.m_nQueuedBytes
        << ",\n  \"rate_limits\": {\"peer_rate\": " << rates.m_nPeerRate << ", \"peer_burst\": " << rates.m_nPeerBurst
        << ", \"total_rate\": " << rates.m_nTotalRate << ", \"held_back_now\": " << rates.m_nHeldBackNow
        << ", \"held_back_ms\": " << rates.m_nHeldBackNs / 1000000
        << "},\n  \"presence\": {\"failing\": " << (status.m_presence.m_bFailing ? "true" : "false")
        << ", \"failures\": " << status.m_presence.m_nFailures << ", \"waiting\": " << status.m_presence.m_nWaiting;
    if (!status.m_presence.m_strLastError.empty())
        out << ", \"last_error\": " << JsonString(status.m_presence.m_strLastError);
    out << "},\n  \"peers\": [";
    // Begins as a line break, not as an empty string, so that the first peer starts on its own
    // line too.
    const char* pszSeparator = "\n";
    for (const PeerStatus& peer : status.m_peers) {
        out << pszSeparator << "    {\"connection\": " << peer.m_nConnection
            << ", \"name\": " << JsonString(peer.m_strName)
            << ", \"role\": " << (peer.m_bServer ? "\"server\"" : "\"viewer\"")
            << ", \"address\": " << JsonString(peer.m_strAddress) << ", \"port\": " << peer.m_nPort;
        // An empty node name on a peer stands for this node, as in the entries ReadRelayStatus
        // makes, so the cluster's own node name is put in. Without a cluster the key is omitted.
        if (status.m_cluster)
            out << ", \"node\": " << JsonString(peer.m_strNode.empty() ? status.m_cluster->m_strNode : peer.m_strNode);
        // The key depends on the role because m_partners holds the other side: viewer names for a
        // server, server names for a viewer.
        out << ", \"" << (peer.m_bServer ? "viewers" : "servers") << "\": [";
        for (size_t i = 0; i < peer.m_partners.size(); ++i)
            out << (i ? ", " : "") << JsonString(peer.m_partners[i]);
        out << "], \"bytes_in\": " << peer.m_nBytesIn << ", \"bytes_out\": " << peer.m_nBytesOut
            << ", \"frames_in\": " << peer.m_nFramesIn << ", \"frames_out\": " << peer.m_nFramesOut
            << ", \"queued_bytes\": " << peer.m_nQueuedBytes
            << ", \"held_back\": " << (peer.m_bHeldBack ? "true" : "false")
            << ", \"held_back_ms\": " << peer.m_nHeldBackMs;
        if (peer.m_connectedSince)
            out << ", \"connected_since\": " << JsonString(TimeText(*peer.m_connectedSince));
        out << "}";
        pszSeparator = ",\n";
    }
    // With no peers nothing followed the opening bracket, so the list closes at once as [];
    // otherwise the bracket goes on a line of its own.
    out << (status.m_peers.empty() ? "]" : "\n  ]");
    if (status.m_cluster)
        out << ",\n  \"cluster\": " << ClusterJson(*status.m_cluster);
    out << "\n}\n";
    return out.str();
}
