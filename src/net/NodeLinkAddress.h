#pragma once
// The addresses node links listen at and dial: numeric only ("192.0.2.5:7000",
// "[2001:db8::5]:7000"), since they come from the nodes' own announcements and a name lookup would
// block the link thread.

#include <sys/socket.h>

#include <cstdint>
#include <string>

struct NodeAddress {
    sockaddr_storage m_address{};
    socklen_t m_nLength = 0;
};

// False (and strError says why) unless strText is a numeric address and a port 0..65535.
bool ParseNodeAddress(const std::string& strText, NodeAddress& address, std::string& strError);
// The text ParseNodeAddress reads; empty for a family other than IPv4 and IPv6.
std::string NodeAddressText(const sockaddr* pAddress);
