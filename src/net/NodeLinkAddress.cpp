/*
 * Converts between address text and socket addresses without a name lookup. Parsing splits off the
 * port and checks it, then lets the brackets alone decide the family. NodeAddressText writes the
 * same form back, with brackets around IPv6.
 */
#include "net/NodeLinkAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

bool ParseNodeAddress(const std::string& strText, NodeAddress& address, std::string& strError)
{
    // The last colon, since IPv6 has colons of its own: "[::1]:7000" splits into "[::1]" and
    // "7000".
    const size_t nColon = strText.rfind(':');
    if (nColon == std::string::npos || nColon + 1 == strText.size()) {
        strError = "\"" + strText + "\" is not ADDRESS:PORT";
        return false;
    }
    std::string strHost = strText.substr(0, nColon);
    const std::string strPort = strText.substr(nColon + 1);
    unsigned nPort = 0;
    const auto [pEnd, error] = std::from_chars(strPort.data(), strPort.data() + strPort.size(), nPort);
    // from_chars stops at the first character that is no digit, so "70x" gives 70 without an error
    // and only the end check refuses it.
    if (error != std::errc() || pEnd != strPort.data() + strPort.size() || nPort > 65535) {
        strError = "\"" + strText + "\": the port is not a number from 0 to 65535";
        return false;
    }
    const bool bBracketed = strHost.size() >= 2 && strHost.front() == '[' && strHost.back() == ']';
    if (bBracketed)
        strHost = strHost.substr(1, strHost.size() - 2);
    // Cleared only now: a bad port leaves the caller's address untouched, while a bad host leaves
    // it with length 0.
    address = {};
    // Without brackets only IPv4 is tried, so "::1:7000" is refused here although "::1" alone is a
    // valid IPv6 address.
    if (!bBracketed) {
        auto& address4 = reinterpret_cast<sockaddr_in&>(address.m_address);
        if (inet_pton(AF_INET, strHost.c_str(), &address4.sin_addr) == 1) {
            address4.sin_family = AF_INET;
            address4.sin_port = htons(static_cast<uint16_t>(nPort));
            address.m_nLength = sizeof address4;
            return true;
        }
    } else {
        auto& address6 = reinterpret_cast<sockaddr_in6&>(address.m_address);
        if (inet_pton(AF_INET6, strHost.c_str(), &address6.sin6_addr) == 1) {
            address6.sin6_family = AF_INET6;
            address6.sin6_port = htons(static_cast<uint16_t>(nPort));
            address.m_nLength = sizeof address6;
            return true;
        }
    }
    strError = "\"" + strText + "\": not a numeric IPv4 address or a bracketed IPv6 address";
    return false;
}

std::string NodeAddressText(const sockaddr* pAddress)
{
    // Large enough for either family, as the longest IPv4 text is shorter.
    char text[INET6_ADDRSTRLEN] = {};
    if (pAddress->sa_family == AF_INET) {
        const auto* pAddress4 = reinterpret_cast<const sockaddr_in*>(pAddress);
        if (!inet_ntop(AF_INET, &pAddress4->sin_addr, text, sizeof text))
            return {};
        return std::string(text) + ":" + std::to_string(ntohs(pAddress4->sin_port));
    }
    if (pAddress->sa_family == AF_INET6) {
        const auto* pAddress6 = reinterpret_cast<const sockaddr_in6*>(pAddress);
        if (!inet_ntop(AF_INET6, &pAddress6->sin6_addr, text, sizeof text))
            return {};
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(pAddress6->sin6_port));
    }
    return {};
}
