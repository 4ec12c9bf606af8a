#pragma once
// The header of a message between nodes: what the peer frame beside it is for. Every node writes
// and reads the same layout, little-endian:
//
//   1 byte   version (1)
//   1 byte   kind, a NodeMessageKind
//   1 byte   role filter of the recipient (ToPeer: 0 any, 1 servers, 2 viewers; 0 otherwise)
//   8 bytes  order: the claim of the peer the message concerns (see each kind)
//   8 bytes  sender's order: ToPeer only, the claim to end when nobody has the name (0: none)
//   4 bytes  length of the name, then its bytes
//   4 bytes  length of the second name, then its bytes
//
// Names are raw bytes (any byte, as long as the frame limit allows), so their lengths are 32-bit.
// A node is authenticated, but its messages are still read as claims: every length is checked
// against the bytes present before anything is taken, and a header that does not end exactly
// after its second name is refused whole.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

enum class NodeMessageKind : uint8_t {
    // The frame for one peer of the receiving node: events for a server, a control request for a
    // peer of either role, a control reply for a viewer. m_nOrder and m_strName name the
    // recipient; m_nSenderOrder, when not 0, is the requester to end if it has gone.
    ToPeer = 1,
    // A CTL_JOIN frame for the peer m_nOrder / m_strName, which attaches the sending node's peer
    // m_strViewer to it.
    Join = 2,
    // A server's frame for its viewers on the receiving node; m_nOrder is the server's claim.
    ServerFrame = 3,
    // A peer of the sending node departed: its name m_strName leaves every viewer list.
    PeerGone = 4,
    // A server of the sending node (claim m_nOrder, name m_strName) departed: the receiving node
    // ends the peers of its own that joined it.
    ServerGone = 5,
    // A control request of the receiving node's peer m_nOrder found nobody named m_strName.
    Nobody = 6,
};

enum class NodeRoleFilter : uint8_t { Any = 0, Servers = 1, Viewers = 2 };

struct NodeHeader {
    NodeMessageKind m_kind = NodeMessageKind::ToPeer;
    NodeRoleFilter m_filter = NodeRoleFilter::Any;
    uint64_t m_nOrder = 0;
    uint64_t m_nSenderOrder = 0;
    std::string m_strName;
    std::string m_strViewer;
};

inline constexpr uint8_t kNodeHeaderVersion = 1;
inline constexpr size_t kNodeHeaderFixedBytes = 1 + 1 + 1 + 8 + 8 + 4 + 4;

std::vector<uint8_t> EncodeNodeHeader(const NodeHeader& header);
// Empty when the bytes are not one whole header of a known version and kind.
std::optional<NodeHeader> DecodeNodeHeader(std::span<const uint8_t> bytes);
