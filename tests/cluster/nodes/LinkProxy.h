#pragma once
// A TCP forwarder on loopback between two nodes, so that a test can cut the link between them
// while both stay alive: a node dials the proxy (it is what the other node advertises), the proxy
// dials the node behind it. Cut ends every connection it carries at once; new ones are taken.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class CLinkProxy {
public:
    explicit CLinkProxy(uint16_t nTargetPort);
    ~CLinkProxy();
    CLinkProxy(const CLinkProxy&) = delete;
    CLinkProxy& operator=(const CLinkProxy&) = delete;

    uint16_t Port() const { return m_nPort; }
    // Shuts down both sides of every connection carried so far.
    void Cut();

private:
    void Accept();
    void Pump(int nFrom, int nTo);

    uint16_t m_nTargetPort;
    uint16_t m_nPort = 0;
    int m_nListenFd = -1;
    std::atomic<bool> m_bStopping{false};
    std::mutex m_mutex;
    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
    std::thread m_acceptThread;
};
