#pragma once
// What the window's peer view shows: each server with the viewers attached to it beneath, and the
// bytes each peer sent and was sent. A viewer attached to several servers appears under each;
// viewers attached to none are gathered under one last entry. Plain data, built from the status,
// so the view itself only copies texts into its items.

#include "host/status/RelayStatus.h"

#include <cstdint>
#include <string>
#include <vector>

struct PeerTreeRow {
    std::string m_strName;
    std::string m_strAddress; // "address:port"; empty for the gathering entry
    uint64_t m_nBytesIn = 0;  // from the peer
    uint64_t m_nBytesOut = 0; // to the peer
    bool m_bGroup = false;    // the entry for viewers attached to no server
    std::vector<PeerTreeRow> m_children;
};

// Servers in the server list's order (letter case aside); each server's viewers by name.
std::vector<PeerTreeRow> BuildPeerTree(const RelayStatus& status);
// 999 B, 1.5 KiB, 12.3 MiB, 4.0 GiB.
std::string FormatBytes(uint64_t nBytes);

inline constexpr const char* kUnattachedViewers = "Viewers not attached";
