#pragma once
// A plain connection to the relay from a chosen loopback address (127.0.0.2, say), to see what
// the relay does with a connection from an address before anything is said: whether it greets it
// or closes it unheard.

#include <cstddef>
#include <cstdint>
#include <string>

class CSourceClient {
public:
    enum class FirstWord {
        Greeted,       // the relay sent something (its greeting)
        ClosedUnheard, // the relay closed the connection without a byte
        Silent,        // neither within the time
        NotConnected,
    };

    CSourceClient() = default;
    ~CSourceClient();
    CSourceClient(const CSourceClient&) = delete;
    CSourceClient& operator=(const CSourceClient&) = delete;

    // nTimeoutMs < 0: as long as the system tries.
    bool Connect(const std::string& strSource, uint16_t nPort, int nTimeoutMs = -1);
    FirstWord WaitForFirstWord(int nTimeoutMs);
    // Whether all of the bytes went into the socket.
    bool Send(const void* pData, size_t nBytes);
    void Close();

private:
    int m_nFd = -1;
};

const char* FirstWordName(CSourceClient::FirstWord word);
// Connects from strSource and waits for the relay's first word.
CSourceClient::FirstWord FirstWordFrom(const std::string& strSource, uint16_t nPort, int nTimeoutMs);
