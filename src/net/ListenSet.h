#pragma once
// Several listening sockets (one per address the operator names) as the one listening side the
// relay core drives: pausing and resuming reach all of them, and Accept takes one connection from
// whichever has one waiting, in turn, so no address crowds out another.

#include "net/ListenSocket.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct ListenAddress {
    std::string m_strHost; // numeric IPv4 or IPv6 address
    std::optional<uint16_t> m_nPort;
};

// "0.0.0.0", "192.0.2.1:8370", "[::]:8370", "[::1]", "::1" (an IPv6 address without brackets has no
// port). Nothing for anything else; strError says why.
std::optional<ListenAddress> ParseListenAddress(const std::string& strText, std::string& strError);
// "192.0.2.1:8370", "[::1]:8370".
std::string ListenAddressText(const std::string& strHost, uint16_t nPort);

class CListenSet : public CListener {
public:
    // Each listening socket gives its connections to the hub's I/O threads, whose budget of
    // incomplete frames is shared by every connection, whichever address it came to.
    CListenSet(CRelayEvents& events, CIoHub& hub) : m_events(events), m_hub(hub) {}

    // Listens on every address, each on its own port or nDefaultPort; all or none (on failure
    // strError names the address and nothing is listening).
    bool Listen(const std::vector<ListenAddress>& addresses, uint16_t nDefaultPort, std::string& strError);
    void Close();
    // The first address's port (the one "listening on port N" names).
    uint16_t Port() const { return m_sockets.empty() ? 0 : m_sockets.front()->Port(); }
    // Each address with its port, in the order given.
    std::vector<std::string> Addresses() const;

    bool IsListening() const;
    // Given to every listening socket (see CListenSocket::SetAcceptPolicy), also to those of a
    // later Listen.
    void SetAcceptPolicy(CAcceptPolicy* pPolicy, CRateLimitedLog::Sink refusalLog);

    void PauseAccepting() override;
    void ResumeAccepting() override;
    std::unique_ptr<CPeerLink> Accept(ConnectionKey nKey) override;

private:
    CRelayEvents& m_events;
    CIoHub& m_hub;
    CAcceptPolicy* m_pPolicy = nullptr;
    CRateLimitedLog::Sink m_refusalLog;
    std::vector<std::unique_ptr<CListenSocket>> m_sockets;
    std::vector<std::string> m_hosts;
    size_t m_nNext = 0; // where the next Accept starts looking
};
