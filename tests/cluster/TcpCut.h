#pragma once
// A TCP forwarder between one client and a loopback port that the test can cut: every connection
// through it is closed and new ones are closed as they come, until it is restored. It cuts one node
// off from NATS while the others stay connected. Paused, it forwards nothing and closes nothing:
// the node's requests are on their way and unanswered, as with a NATS that stalls.

#include <condition_variable>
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
    // Returns once nothing more is forwarded.
    void Pause();
    void Resume();

private:
    void Run();
    void Wake();

    uint16_t m_nUpstreamPort;
    uint16_t m_nPort = 0;
    int m_nListenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    std::mutex m_mutex;
    bool m_bCut = false;
    bool m_bPaused = false;
    uint64_t m_nRounds = 0; // of the forwarding loop, so that Pause knows when it holds
    std::condition_variable m_roundDone;
    bool m_bStop = false;
    std::thread m_thread;
};
