/*
 * Turns a flat relay status into display rows: peers are split into servers and viewers, each
 * sorted server collects its partners as children, and viewers that no server claimed go under one
 * closing group. Rows copy names and counters, so they stay usable after the status is gone.
 */
#include "host/desktop/PeerTree.h"

#include "host/ServerList.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

PeerTreeRow RowOf(const PeerStatus& peer)
{
    PeerTreeRow row;
    row.m_strName = peer.m_strName;
    if (!peer.m_strAddress.empty())
        row.m_strAddress =
            (peer.m_strAddress.find(':') != std::string::npos ? "[" + peer.m_strAddress + "]" : peer.m_strAddress) +
            ":" + std::to_string(peer.m_nPort);
    row.m_nBytesIn = peer.m_nBytesIn;
    row.m_nBytesOut = peer.m_nBytesOut;
    return row;
}

} // namespace

std::vector<PeerTreeRow> BuildPeerTree(const RelayStatus& status)
{
    // Both containers point into status.m_peers and copy no peer; the map's key order also sorts
    // the unattached viewers by name.
    std::map<std::string, const PeerStatus*> viewers;
    std::vector<const PeerStatus*> servers;
    for (const PeerStatus& peer : status.m_peers) {
        if (peer.m_bServer)
            servers.push_back(&peer);
        else
            viewers.emplace(peer.m_strName, &peer); // viewer names are unique
    }
    // Stable: twins keep table order, as the server list keeps them.
    std::stable_sort(servers.begin(), servers.end(), [](const PeerStatus* pLeft, const PeerStatus* pRight) {
        return ServerNameLess(pLeft->m_strName, pRight->m_strName);
    });

    std::vector<PeerTreeRow> rows;
    std::map<std::string, bool> attached;
    for (const PeerStatus* pServer : servers) {
        PeerTreeRow row = RowOf(*pServer);
        for (const std::string& strViewer : pServer->m_partners) {
            auto viewer = viewers.find(strViewer);
            // A partner name that matches no viewer in this status gets no row.
            if (viewer == viewers.end())
                continue;
            row.m_children.push_back(RowOf(*viewer->second));
            attached[strViewer] = true;
        }
        rows.push_back(std::move(row));
    }
    PeerTreeRow loose;
    loose.m_strName = kUnattachedViewers;
    loose.m_bGroup = true;
    for (const auto& [strName, pViewer] : viewers) {
        if (!attached.contains(strName)) {
            loose.m_children.push_back(RowOf(*pViewer));
            loose.m_nBytesIn += pViewer->m_nBytesIn;
            loose.m_nBytesOut += pViewer->m_nBytesOut;
        }
    }
    if (!loose.m_children.empty())
        rows.push_back(std::move(loose));
    return rows;
}

std::string FormatBytes(uint64_t nBytes)
{
    if (nBytes < 1024)
        return std::to_string(nBytes) + " B";
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double dValue = static_cast<double>(nBytes) / 1024.0;
    size_t nUnit = 0;
    // The second test stops at EiB, keeping the index inside units. For 1572864 bytes, 1536.0 KiB
    // is divided once more and gives 1.5 MiB.
    while (dValue >= 1024.0 && nUnit + 1 < std::size(units)) {
        dValue /= 1024.0;
        ++nUnit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", dValue, units[nUnit]);
    return text;
}
