#pragma once
// Which addresses count as one source for pacing and for the limit of connections from one
// address: an IPv4 or IPv6 address cut to its family's prefix length. One IPv6 host is given a
// /64 as a rule, so counted by whole address it would be 2^64 sources.

#include "net/AccessList.h"

#include <string>

struct SourcePrefix {
    int m_nV4Bits = 32; // 0..32
    int m_nV6Bits = 64; // 0..128
};

// The address with the bits past its family's prefix cleared (lengths out of range are clamped).
IpAddress SourceOf(const IpAddress& address, const SourcePrefix& prefix);
// The source as the log shows it: the address itself when the prefix is the whole address
// ("192.0.2.1"), otherwise its network ("192.0.2.0/24", "2001:db8:1:2::/64").
std::string SourceText(const IpAddress& address, const SourcePrefix& prefix);
