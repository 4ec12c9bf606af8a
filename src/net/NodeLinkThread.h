#pragma once
// The thread that carries every node link of this node: the listening socket for links, the
// dials, the handshakes, and the reading and writing of records, under an epoll instance of its
// own. Node links are few (one per other node) and long-lived, and each carries the traffic of
// many peers, so one thread serves them all; it never decodes a peer frame, only moves it.
//
// It talks with the core's thread the way the I/O threads do (IoQueue.h): commands in, reports
// out, each a batch behind a mutex with a wake-up only when a queue goes from empty to non-empty.

#include "net/IoQueue.h"
#include "net/NodeLinkSettings.h"
#include "net/NodeLinkWire.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// One node's counters: written by the link thread (the queued bytes by both sides), read by the
// core's thread for its figures.
struct NodeLinkShared {
    std::atomic<size_t> m_nQueuedBytes{0}; // the core adds as it sends, the thread subtracts
    std::atomic<uint64_t> m_nBytesOut{0};
    std::atomic<uint64_t> m_nBytesIn{0};
    std::atomic<uint64_t> m_nMessagesOut{0};
    std::atomic<uint64_t> m_nMessagesIn{0};
    std::atomic<uint64_t> m_nFramesOut{0};
    std::atomic<uint64_t> m_nFramesIn{0};
    std::atomic<uint64_t> m_nDroppedMessages{0};
    // Set by the core's thread when the queue reaches the high mark; the thread clears it (and
    // reports Idle) when its writes or drops take the queue under the low mark.
    std::atomic<bool> m_bBusy{false};
};

// Counters of the whole hub, written by the link thread.
struct NodeLinkHubShared {
    std::atomic<uint64_t> m_nRefusedHandshakes{0};
    std::atomic<uint64_t> m_nFailedDials{0};
    // Bytes of messages reported to the core and not yet handled; past a bound the thread stops
    // reading links until the core catches up (see kMaxReportBacklogBytes).
    std::atomic<size_t> m_nReportBacklogBytes{0};
    std::atomic<bool> m_bReadingHeld{false};
};

// A node as the hub knows it, from SetNodeAddress to ForgetNode: its incarnation number tells a
// node forgotten and set again apart from the one before, so nothing of the old one is reported.
struct NodeLinkCommand {
    enum class Kind : uint8_t {
        SetNode,    // m_strNode, m_strAddress, m_pShared: a new incarnation or a new address
        ForgetNode, // close its link; nothing more of it is reported
        Send,       // m_header, m_frame on the link of generation m_nGeneration; m_nBytes queued
        Resume,     // the core has caught up with the reports: read again
    };
    Kind m_kind = Kind::Send;
    uint64_t m_nIncarnation = 0;
    uint64_t m_nGeneration = 0;
    size_t m_nBytes = 0;
    std::string m_strNode;
    std::string m_strAddress;
    std::shared_ptr<NodeLinkShared> m_pShared;
    std::vector<uint8_t> m_header;
    SharedFrame m_frame;
};

struct NodeLinkReport {
    enum class Kind : uint8_t {
        Up,      // generation m_nGeneration of the node's link has proved the secret
        Down,    // that generation ended: m_strText why
        Message, // m_header, m_frame, from that generation
        Notice,  // m_strText for the log as it is (a link up or down)
        Refusal, // m_strText for the log, at most a line a second (handshakes and dials that failed)
        Idle,    // the node's queue fell under the low mark after it was busy
    };
    Kind m_kind = Kind::Message;
    uint64_t m_nIncarnation = 0;
    uint64_t m_nGeneration = 0;
    std::vector<uint8_t> m_header;
    SharedFrame m_frame;
    std::string m_strText;
};

class CNodeLinkThread {
public:
    // Messages reported to the core and not yet handled, in bytes, past which links are not read:
    // what the core has not taken yet stays in the other nodes' queues and sockets instead of ours.
    static constexpr size_t kMaxReportBacklogBytes = 64u * 1024 * 1024;
    // What a report costs besides its message's bytes.
    static constexpr size_t kReportOverheadBytes = 256;

    // Takes the listening socket nListenFd (bound and listening, non-blocking).
    CNodeLinkThread(const NodeLinkSettings& settings, int nListenFd, CHandOff<NodeLinkReport>& toCore,
                    const CWakeFd& coreWake, NodeLinkHubShared& hubShared);
    // Stops the thread and closes every link and the listening socket.
    ~CNodeLinkThread();

    CNodeLinkThread(const CNodeLinkThread&) = delete;
    CNodeLinkThread& operator=(const CNodeLinkThread&) = delete;

    // From the core's thread: appends the batch (leaving it empty) and wakes the thread if needed.
    void Post(std::vector<NodeLinkCommand>& commands);

private:
    using Clock = std::chrono::steady_clock;
    struct Node;
    struct Link;
    class CLinkSink;

    void Run();
    void RunCommands();
    void OnSetNode(NodeLinkCommand& command);
    void OnForgetNode(uint64_t nIncarnation);
    void OnSend(NodeLinkCommand& command);
    void AcceptWaiting();
    void Dial(Node& node, Clock::time_point now);
    Link& AddLink(int nFd, bool bDialed, Clock::time_point now);
    void OnReady(Link& link, uint32_t nEvents);
    void FinishConnect(Link& link);
    void ReadSome(Link& link);
    bool OnHello(Link& link, const std::string& strName, const NodeNonce& nonce);
    bool OnProof(Link& link, const NodeProof& proof);
    bool OnMessage(Link& link, std::vector<uint8_t> header, SharedFrame frame);
    void BringUp(Link& link);
    void QueueBytes(Link& link, std::vector<uint8_t> bytes);
    void WriteSome(Link& link);
    void UpdateInterest(Link& link);
    void CheckTimes(Clock::time_point now);
    int WaitMs(Clock::time_point now) const;
    void Close(Link& link, const std::string& strReason);
    void ScheduleDial(Node& node, Clock::time_point now);
    void Report(NodeLinkReport report);
    void Refuse(const std::string& strText);
    void FlushReports();
    void HoldReading(bool bHold);
    void Unqueue(Node& node, size_t nBytes);

    NodeLinkSettings m_settings;
    int m_nListenFd;
    CHandOff<NodeLinkReport>& m_toCore;
    const CWakeFd& m_coreWake;
    NodeLinkHubShared& m_hubShared;
    CHandOff<NodeLinkCommand> m_fromCore;
    CWakeFd m_wake;
    int m_nEpoll = -1;
    std::atomic<bool> m_bStop{false};

    // Touched by the thread only.
    std::unordered_map<uint64_t, std::unique_ptr<Node>> m_nodes; // by incarnation
    std::unordered_map<std::string, Node*> m_nodesByName;
    std::unordered_map<uint64_t, std::unique_ptr<Link>> m_links; // by the link's own number
    uint64_t m_nNextLinkId = 2;                                  // 0 and 1 are the wake and the listener
    bool m_bReadingHeld = false;
    std::optional<Clock::time_point> m_listenPausedUntil; // accepting failed: not watched until then
    std::vector<NodeLinkReport> m_reports;                // for the core, handed over at the end of the pass
    std::vector<NodeLinkCommand> m_commands;
    std::vector<uint8_t> m_readBuffer;

    std::thread m_thread; // last: starts once everything above is ready
};
