/*
 * Turns listen address texts into host and port, then runs one socket per address as a single
 * listener. Parsing accepts numeric addresses only, and a missing port stays unset until Listen
 * fills in the default. Listen builds the sockets and records their hosts in the same order;
 * pausing, resuming and policy changes go to each socket, while Accept rotates among them from a
 * remembered position. Close empties the host list but keeps the closed socket objects, so the two
 * lists can differ in length until the next Listen.
 */
#include "net/ListenSet.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>

namespace {

bool IsAddress(int nFamily, const std::string& strHost)
{
    // Sized for IPv6, the larger of the two families; the parsed bytes are thrown away.
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(nFamily, strHost.c_str(), buffer) == 1;
}

bool ParsePort(const std::string& strText, uint16_t& nPort)
{
    const char* pEnd = strText.data() + strText.size();
    const auto [pStop, ec] = std::from_chars(strText.data(), pEnd, nPort);
    // from_chars stops at the first character that is no digit, so "80a" fails on pStop, while
    // "70000" fails on ec because it overflows 16 bits.
    return !strText.empty() && ec == std::errc() && pStop == pEnd;
}

} // namespace

std::optional<ListenAddress> ParseListenAddress(const std::string& strText, std::string& strError)
{
    ListenAddress address;
    std::string strPort;
    if (!strText.empty() && strText.front() == '[') {
        const size_t nClose = strText.find(']');
        if (nClose == std::string::npos) {
            strError = "no closing ] in " + strText;
            return std::nullopt;
        }
        // For "[::1]:8370" nClose is 4: the host is the 3 characters from 1, and the port starts
        // at 6.
        address.m_strHost = strText.substr(1, nClose - 1);
        if (nClose + 1 < strText.size()) {
            if (strText[nClose + 1] != ':') {
                strError = "expected :PORT after ] in " + strText;
                return std::nullopt;
            }
            strPort = strText.substr(nClose + 2);
            if (strPort.empty()) {
                strError = "no port after : in " + strText;
                return std::nullopt;
            }
        }
        if (!IsAddress(AF_INET6, address.m_strHost)) {
            strError = "not an IPv6 address: " + address.m_strHost;
            return std::nullopt;
        }
    } else if (IsAddress(AF_INET6, strText)) {
        address.m_strHost = strText; // "::1": all colons belong to the address
    } else {
        // Bare IPv6 was ruled out above, so the first colon starts the port. Without one, nColon
        // is npos and substr takes the whole text.
        const size_t nColon = strText.find(':');
        address.m_strHost = strText.substr(0, nColon);
        if (nColon != std::string::npos) {
            strPort = strText.substr(nColon + 1);
            if (strPort.empty()) {
                strError = "no port after : in " + strText;
                return std::nullopt;
            }
        }
        if (!IsAddress(AF_INET, address.m_strHost)) {
            strError = "not a numeric IPv4 address or [IPv6]: " + strText;
            return std::nullopt;
        }
    }
    if (!strPort.empty()) {
        uint16_t nPort = 0;
        // The 16-bit parse sets the upper bound; the comparison refuses 0 to 1024.
        if (!ParsePort(strPort, nPort) || nPort < 1025) {
            strError = "not a port in 1025..65535: " + strPort;
            return std::nullopt;
        }
        address.m_nPort = nPort;
    }
    return address;
}

std::string ListenAddressText(const std::string& strHost, uint16_t nPort)
{
    const bool bV6 = strHost.find(':') != std::string::npos;
    return (bV6 ? "[" + strHost + "]" : strHost) + ":" + std::to_string(nPort);
}

bool CListenSet::Listen(const std::vector<ListenAddress>& addresses, uint16_t nDefaultPort, std::string& strError)
{
    Close();
    m_sockets.clear(); // not inside one of their notifications: Listen runs at Start
    for (const ListenAddress& address : addresses) {
        auto pSocket = std::make_unique<CListenSocket>(m_events, m_hub);
        // Set before the socket listens, so its first connection already meets the policy.
        pSocket->SetAcceptPolicy(m_pPolicy, m_refusalLog);
        const uint16_t nPort = address.m_nPort.value_or(nDefaultPort);
        if (!pSocket->Listen(address.m_strHost, nPort, strError)) {
            strError = ListenAddressText(address.m_strHost, nPort) + ": " + strError;
            // Ends the sockets opened for earlier addresses; the failed one was never added and
            // goes with pSocket.
            Close();
            return false;
        }
        m_sockets.push_back(std::move(pSocket));
        m_hosts.push_back(address.m_strHost);
    }
    return true;
}

void CListenSet::Close()
{
    for (const auto& pSocket : m_sockets)
        pSocket->Close();
    // The sockets themselves stay until the next Listen: Close may run inside one's notification.
    m_hosts.clear();
    m_nNext = 0;
}

std::vector<std::string> CListenSet::Addresses() const
{
    std::vector<std::string> texts;
    // After Close there are no hosts, so the result is empty although the sockets remain.
    for (size_t i = 0; i < m_hosts.size() && i < m_sockets.size(); ++i)
        texts.push_back(ListenAddressText(m_hosts[i], m_sockets[i]->Port()));
    return texts;
}

bool CListenSet::IsListening() const
{
    return std::any_of(m_sockets.begin(), m_sockets.end(), [](const auto& pSocket) { return pSocket->IsListening(); });
}

void CListenSet::SetAcceptPolicy(CAcceptPolicy* pPolicy, CRateLimitedLog::Sink refusalLog)
{
    m_pPolicy = pPolicy;
    m_refusalLog = std::move(refusalLog);
    // Each socket gets a copy of the sink; the member is kept for sockets made later.
    for (const auto& pSocket : m_sockets)
        pSocket->SetAcceptPolicy(m_pPolicy, m_refusalLog);
}

void CListenSet::PauseAccepting()
{
    for (const auto& pSocket : m_sockets)
        pSocket->PauseAccepting();
}

void CListenSet::ResumeAccepting()
{
    for (const auto& pSocket : m_sockets)
        pSocket->ResumeAccepting();
}

std::unique_ptr<CPeerLink> CListenSet::Accept(ConnectionKey nKey)
{
    for (size_t nTried = 0; nTried < m_sockets.size(); ++nTried) {
        // With three sockets and m_nNext 2, the order is 2, 0, 1. If socket 0 delivers, nTried is
        // 1 and the next search starts at 1, just past it. When none delivers, m_nNext stays put.
        CListenSocket& socket = *m_sockets[(m_nNext + nTried) % m_sockets.size()];
        if (!socket.IsListening())
            continue;
        if (auto pLink = socket.Accept(nKey)) {
            m_nNext = (m_nNext + nTried + 1) % m_sockets.size();
            return pLink;
        }
    }
    return nullptr;
}
