#pragma once
// The PROXY protocol header a load balancer puts in front of a connection it passes on (HAProxy's
// "send-proxy" text form, version 1, and "send-proxy-v2" binary form), naming the address the
// connection really came from. Pure byte parsing: it is given what has arrived so far and says
// whether the header is complete, broken, or needs more bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The longest text header the protocol allows: "PROXY UNKNOWN" with two IPv6 addresses and ports,
// CR LF included.
constexpr size_t kProxyV1MaxBytes = 107;
// The 16-byte binary preamble and at most 520 bytes after it: both addresses of any family plus
// room for the TLVs HAProxy adds (ALPN, authority, unique id); a longer claim is refused rather
// than buffered.
constexpr size_t kProxyV2MaxBytes = 536;
// Enough to decide on any header: reading never takes more than this before the header ends.
constexpr size_t kProxyHeaderMaxBytes = kProxyV2MaxBytes;

enum class ProxyHeaderStatus {
    NeedMore, // every byte so far can begin a header; none of them is past its end
    Done,     // a whole header of m_nLength bytes
    Bad       // not a header, or one that breaks the rules or the size bound
};

struct ProxyHeader {
    ProxyHeaderStatus m_status = ProxyHeaderStatus::NeedMore;
    size_t m_nLength = 0; // Done: the header's bytes; what follows belongs to the connection
    // Done: false for LOCAL (the balancer's own health check) and UNKNOWN or an unspecified
    // family, where the connection's own address stands.
    bool m_bHasSource = false;
    bool m_bV6 = false;
    std::array<uint8_t, 16> m_source{}; // network order; IPv4 uses the first 4
    std::array<uint8_t, 16> m_destination{};
    uint16_t m_nSourcePort = 0;
    uint16_t m_nDestinationPort = 0;
    const char* m_pszError = nullptr; // Bad: why, for the log
};

// Looks at the first bytes a connection sent. Bytes past the header's end are never examined, so
// a caller may pass the header and the first bytes of what follows.
ProxyHeader ParseProxyHeader(std::span<const uint8_t> bytes);
