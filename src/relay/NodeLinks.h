#pragma once
// Frames between this node and the other nodes of a cluster, as the core sees them. A node link
// is one long-lived, authenticated connection to another node; it carries node messages in the
// order they were sent and knows nothing of what they mean. What a message means (which peer it is
// for, which server's viewers) is in its header, which the core writes and reads; the peer frame
// beside it travels as it came, shared, never copied per recipient.
//
// Events come on the core's thread, one at a time, like every other core event.

#include "wire/Packet.h"

#include <cstdint>
#include <string>
#include <vector>

// One message between nodes: a small header of the core's own, and the peer frame it concerns
// (null when the message is the header alone).
struct NodeMessage {
    std::vector<uint8_t> m_header;
    SharedFrame m_frame;
};

class CNodeLinkEvents {
public:
    virtual ~CNodeLinkEvents() = default;
    // A message from strNode, in the order that node sent it on the link.
    virtual void OnNodeMessage(const std::string& strNode, const NodeMessage& message) = 0;
    // The link to strNode is up (both ends proved the cluster secret): messages sent from now on
    // arrive in order.
    virtual void OnNodeLinkUp(const std::string& strNode) = 0;
    // The link to strNode went down; messages sent to it before this event may or may not have
    // arrived. Messages sent afterwards wait for the next OnNodeLinkUp or are dropped (see Send).
    virtual void OnNodeLinkDown(const std::string& strNode, const char* pszReason) = 0;
    // The link to strNode has a backlog (bBusy: its queue has passed a high mark, well under the
    // bound past which Send refuses) or has worked it off (under a low mark, a quarter of the
    // high one); raised once per crossing, never twice in a row the same. A link that goes down is
    // no longer busy, without an event of its own. The core may slow what feeds the link; the
    // link itself never waits. Busy may be raised from inside Send (the message that passed the
    // mark is queued by then): the only event that comes inside a call of the core's.
    virtual void OnNodeLinkBusy(const std::string& strNode, bool bBusy)
    {
        (void)strNode;
        (void)bBusy;
    }
};

class CNodeLinks {
public:
    virtual ~CNodeLinks() = default;
    // Where strNode's links listen ("192.0.2.5:7000", "[2001:db8::5]:7000"); links to it are made
    // (and made again after a drop) until ForgetNode.
    virtual void SetNodeAddress(const std::string& strNode, const std::string& strAddress) = 0;
    virtual void ForgetNode(const std::string& strNode) = 0;
    // Queues message for strNode; never blocks. False when there is no link up to strNode, or its
    // queue is over its bound: the message is not sent.
    virtual bool Send(const std::string& strNode, const NodeMessage& message) = 0;
};
