#pragma once
// Node links on this node: the core's side of them. The links themselves live on a thread of
// their own (NodeLinkThread.h); the hub takes what the core sends and hands it over, and reports
// what the thread saw to the core on the core's thread, through the Qt event loop, like the I/O
// hub does for peers.
//
// Made by the daemon when it runs in a cluster:
//
//     NodeLinkSettings settings;
//     settings.m_strNodeName = "node-a";
//     settings.m_secret = bytes of the secret file;
//     settings.m_strListen = value of --cluster-listen;     // default "0.0.0.0:0"
//     settings.m_log = [&log](const std::string& s) { log.Info(s); };
//     CNodeLinkHub hub(core, settings);
//     std::string strError;
//     if (!hub.Start(strError)) ... exit, strError says why
//     announce hub.ListenAddress() (or its port with the address others reach this node at)
//
// then SetNodeAddress for every other member the directory shows, ForgetNode when one leaves.
//
// Who dials whom: of two nodes, the one whose name is the smaller (bytes compared unsigned) dials,
// the other only accepts, so there is one link per pair and no race between two of them. A link
// that comes up for a node whose last link still looks up (the other end restarted before this
// end noticed) replaces it: Down for the old, then Up for the new.
//
// A link whose queue passes an eighth of its bound is reported busy, once, from inside the Send
// that passed it (the one event that may come inside a call of the core's: waiting for the event
// loop would let the core send on at full speed meanwhile); it is reported not busy once what it
// writes (or drops) takes it under a quarter of that, as a report like the others. A link that goes down is no longer busy without a word: the
// core hears OnNodeLinkDown.
//
// Guarantees to the core: a message is delivered whole or not at all, never twice, and in the
// order it was sent on its link; every OnNodeMessage of a link comes after its OnNodeLinkUp and
// before its OnNodeLinkDown. A message sent while the core believed link N up goes on link N or
// nowhere, never on a later one. Nothing of a node is reported after ForgetNode, and nothing at
// all after the hub is destroyed. The hub must not be destroyed inside one of its own events.
//
// On the link nothing is enciphered: frames between peers are already enciphered by the peers'
// own protocol, and the cluster secret only proves that both ends belong to the cluster. Someone
// on the path between two nodes can read what the peers' cipher leaves readable and, if they can
// take over a TCP connection (or make a node dial them instead of its peer), relay the handshake
// and inject records after it; keep node links on a network the operator trusts (or under IPsec
// or WireGuard).

#include "net/IoQueue.h"
#include "net/NodeLinkSettings.h"
#include "net/NodeLinkThread.h"
#include "net/RateLimitedLog.h"
#include "relay/NodeLinks.h"

#include <QSocketNotifier>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class CNodeLinkHub : public CNodeLinks {
public:
    CNodeLinkHub(CNodeLinkEvents& events, NodeLinkSettings settings);
    // Stops the link thread, which closes every link; nothing is reported afterwards.
    ~CNodeLinkHub() override;

    CNodeLinkHub(const CNodeLinkHub&) = delete;
    CNodeLinkHub& operator=(const CNodeLinkHub&) = delete;

    // Listens for links and starts the link thread. False when the listen address is not one or
    // cannot be bound, and strError says why ("bind: Address already in use"; the caller names the
    // address); nothing runs then.
    bool Start(std::string& strError);
    // The address links are taken at, as bound ("0.0.0.0:41234"): with port 0 the kernel's choice.
    const std::string& ListenAddress() const { return m_strListenAddress; }
    uint16_t ListenPort() const { return m_nListenPort; }
    const std::string& NodeName() const { return m_settings.m_strNodeName; }

    void SetNodeAddress(const std::string& strNode, const std::string& strAddress) override;
    void ForgetNode(const std::string& strNode) override;
    // Sends are handed to the link thread together after the core's current event returns to the
    // event loop (or at once when 256 of them or 1 MiB are waiting): one lock and at most one
    // wake-up for all that one event sends.
    bool Send(const std::string& strNode, const NodeMessage& message) override;
    // True when the core has been told the link to strNode is up.
    bool IsUp(const std::string& strNode) const;

    // Every known node's link, by name, and the hub's own counters.
    NodeLinkHubFigures Figures() const;

    // Handles what the link thread has reported so far, without waiting (tests; the event loop
    // does it otherwise).
    void HandleReports();

private:
    struct Node {
        uint64_t m_nIncarnation = 0;
        std::string m_strAddress;
        std::shared_ptr<NodeLinkShared> m_pShared;
        bool m_bUp = false;
        uint64_t m_nGeneration = 0; // of the link the core was told is up
        uint64_t m_nUps = 0;
        bool m_bBusy = false;     // its queue reached the high mark and has not fallen under the low one
        bool m_bBusyTold = false; // the core has been told so
    };

    void Post(NodeLinkCommand command);
    void Flush();
    void OnWake();
    void Dispatch(NodeLinkReport& report);
    void ConfirmIdle(Node& node, const std::string& strNode);
    void NotBusy(Node& node, const std::string& strNode);
    void Log(const std::string& strLine);

    CNodeLinkEvents& m_events;
    NodeLinkSettings m_settings;
    std::string m_strListenAddress;
    uint16_t m_nListenPort = 0;
    std::map<std::string, Node> m_nodes;
    std::unordered_map<uint64_t, std::string> m_names; // by incarnation
    uint64_t m_nNextIncarnation = 1;
    CRateLimitedLog m_refusalLog;
    CWakeFd m_wake; // the thread signals it when its queue to the core was empty
    std::unique_ptr<NodeLinkHubShared> m_pHubShared;
    std::unique_ptr<CHandOff<NodeLinkReport>> m_pToCore;
    std::deque<NodeLinkReport> m_backlog;
    std::vector<NodeLinkCommand> m_staged; // for the thread, handed over after the core's event
    size_t m_nStagedBytes = 0;
    bool m_bFlushQueued = false; // a Flush waits in the event loop
    std::unique_ptr<QSocketNotifier> m_pNotifier;
    std::unique_ptr<CNodeLinkThread> m_pThread; // last: stopped first
};
