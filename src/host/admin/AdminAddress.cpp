/*
 * Turns the option's text into a socket address with its length, and tells whether such an address
 * stays on this machine. The unix: prefix is tried first; other text is split into host and port,
 * and brackets around the host choose IPv6 over IPv4.
 */
#include "host/admin/AdminAddress.h"

#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <sys/un.h>

bool AdminAddress::IsLocal() const
{
    if (m_bUnix)
        return true;
    if (m_address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(m_address);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(m_address);
    if (IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr))
        return true;
    return IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr) && v6.sin6_addr.s6_addr[12] == 127;
}

std::optional<AdminAddress> ParseAdminAddress(const std::string& strWhere, std::string& strError)
{
    AdminAddress result;
    if (strWhere.rfind("unix:", 0) == 0) {
        result.m_bUnix = true;
        result.m_strPath = strWhere.substr(5);
        // A path as long as sun_path is refused too, as the copy below includes the terminating
        // zero.
        if (result.m_strPath.empty() || result.m_strPath.size() >= sizeof(sockaddr_un::sun_path)) {
            strError = "not a usable socket path: " + result.m_strPath;
            return std::nullopt;
        }
        auto& local = reinterpret_cast<sockaddr_un&>(result.m_address);
        local.sun_family = AF_UNIX;
        std::memcpy(local.sun_path, result.m_strPath.c_str(), result.m_strPath.size() + 1);
        result.m_nLength = sizeof local;
        return result;
    }
    // Set ahead for every early return below and cleared on success.
    strError = "not ADDR:PORT or unix:PATH: " + strWhere;
    // The last colon splits, since IPv6 has its own: "[::1]:8080" gives "[::1]" and "8080".
    const size_t nColon = strWhere.rfind(':');
    if (nColon == std::string::npos)
        return std::nullopt;
    std::string strHost = strWhere.substr(0, nColon);
    const std::string strPort = strWhere.substr(nColon + 1);
    unsigned nPort = 0;
    // Parsing stops at the first non-digit, so the end pointer is checked to refuse "80x".
    const auto [pStop, ec] = std::from_chars(strPort.data(), strPort.data() + strPort.size(), nPort);
    if (strPort.empty() || ec != std::errc() || pStop != strPort.data() + strPort.size() || nPort > 65535)
        return std::nullopt;
    if (strHost == "localhost")
        strHost = "127.0.0.1";
    if (strHost.size() > 2 && strHost.front() == '[' && strHost.back() == ']') {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(result.m_address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(nPort));
        result.m_nLength = sizeof v6;
        if (inet_pton(AF_INET6, strHost.substr(1, strHost.size() - 2).c_str(), &v6.sin6_addr) != 1)
            return std::nullopt;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(result.m_address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(nPort));
        result.m_nLength = sizeof v4;
        if (inet_pton(AF_INET, strHost.c_str(), &v4.sin_addr) != 1)
            return std::nullopt;
    }
    strError.clear();
    return result;
}
