#pragma once
// What the node link tests share: a recording stand-in for the core, a node played by the test
// itself over a blocking socket (to send what a real hub never would), and a proxy between two
// hubs whose connections the test can cut.

#include "net/NodeLinkWire.h"
#include "relay/NodeLinks.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CRecordingNodeEvents : public CNodeLinkEvents {
public:
    struct Event {
        std::string strKind; // "up", "down", "message", "busy", "not busy"
        std::string strNode;
        std::string strReason;
        NodeMessage message;
    };

    void OnNodeMessage(const std::string& strNode, const NodeMessage& message) override;
    void OnNodeLinkUp(const std::string& strNode) override;
    void OnNodeLinkDown(const std::string& strNode, const char* pszReason) override;
    void OnNodeLinkBusy(const std::string& strNode, bool bBusy) override;

    int Count(const std::string& strKind) const;
    std::vector<Event> m_events;
};

// A node played by the test: blocking socket, every wait bounded by a generous receive timeout.
class CScriptedNode {
public:
    // Connects to the address's port on 127.0.0.1.
    explicit CScriptedNode(uint16_t nPort);
    // Takes an accepted socket.
    static CScriptedNode Adopt(int nFd);
    CScriptedNode(CScriptedNode&& other) noexcept : m_nFd(other.m_nFd) { other.m_nFd = -1; }
    ~CScriptedNode();

    bool IsConnected() const { return m_nFd >= 0; }
    int Fd() const { return m_nFd; }
    bool WriteAll(const std::vector<uint8_t>& bytes);
    bool ReadExactly(std::vector<uint8_t>& bytes, size_t nBytes);
    // Reads what has arrived, at most nMax bytes, without waiting; how many, or -1 once the other
    // end has closed or failed.
    ssize_t ReadAvailable(size_t nMax);
    // Reads until the other end closes (true) or the timeout passes or an error (false).
    bool WaitForEof();
    // The whole handshake as side, against a hub named strOther; false when the hub did not
    // answer as it should (its proof included).
    bool Handshake(const std::string& strSelf, const std::string& strOther, NodeLinkSide side,
                   const std::vector<uint8_t>& secret);

private:
    CScriptedNode() = default;
    int m_nFd = -1;
};

// A listening socket on 127.0.0.1 for a scripted node that a hub dials.
class CScriptedListener {
public:
    CScriptedListener();
    ~CScriptedListener();
    uint16_t Port() const { return m_nPort; }
    // Waits (bounded) for the hub's connection.
    CScriptedNode Accept();

private:
    uint16_t m_nPort = 0; // before the socket, which sets it
    int m_nFd = -1;
};

// Forwards connections to 127.0.0.1:nTargetPort on a thread of its own; Cut ends every
// connection it carries at once (both ways), as a network that fails would.
class CLinkProxy {
public:
    explicit CLinkProxy(uint16_t nTargetPort);
    ~CLinkProxy();
    uint16_t Port() const { return m_nPort; }
    void Cut();
    int Connections() const { return m_nConnections.load(); }

private:
    void Run();

    uint16_t m_nTargetPort;
    uint16_t m_nPort = 0; // before the socket, which sets it
    int m_nListenFd = -1;
    int m_nWakeFd = -1;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nConnections{0};
    std::mutex m_mutex;
    std::vector<int> m_fds; // every forwarded socket, both ends
    std::thread m_thread;
};
