#pragma once
// Where the admin endpoint listens, read from its text: "ADDR:PORT" (IPv4, "[IPv6]" or
// "localhost"; port 0 picks a free one) or "unix:PATH". Read once when the option is given, so a
// mistake is a mistake of the option (its source's exit status) and not a failure to listen.

#include <optional>
#include <string>
#include <sys/socket.h>

struct AdminAddress {
    bool m_bUnix = false;
    std::string m_strPath; // for unix:PATH
    sockaddr_storage m_address{};
    socklen_t m_nLength = 0;
    // The endpoint's pages name every peer's address: off loopback, anyone who reaches it sees them.
    bool IsLocal() const;
};

// Nothing when the text is neither form; strError then says why.
std::optional<AdminAddress> ParseAdminAddress(const std::string& strWhere, std::string& strError);
