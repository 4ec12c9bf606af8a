#pragma once
// A TCP forwarder between one client and a loopback port that the test can cut: every connection
// through it is closed and new ones are closed as they come, until it is restored. It cuts one node
// off from NATS while the others stay connected.

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class CTcpCut {
public:
    explicit CTcpCut(uint16_t nUpstreamPort) : m_nUpstreamPort(nUpstreamPort) {}
    ~CTcpCut();
    CTcpCut(const CTcpCut&) = delete;
    CTcpCut& operator=(const CTcpCut&) = delete;

    // Listens on a free loopback port; false when it cannot.
    bool Start();
    uint16_t Port() const { return m_nPort; }
    void Cut();
    void Restore();

private:
    void Run();
    void Wake();

    uint16_t m_nUpstreamPort;
    uint16_t m_nPort = 0;
    int m_nListenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    std::mutex m_mutex;
    bool m_bCut = false;
    bool m_bStop = false;
    std::thread m_thread;
};
