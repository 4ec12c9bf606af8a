#pragma once
// What travels on a node link, and the proof of the cluster secret that opens one.
//
// A link begins with a handshake, each side sending:
//   hello:  "VXNL", version 1, a 32-byte random nonce, u16 name length, the node's name
//   proof:  32 bytes, HMAC-SHA256 under the cluster secret of both names, both nonces and which
//           side proves (dialer or listener), sent once the other side's hello is in
// and after it only records, in the order they were sent:
//   u8 kind (message, heartbeat), u32 header bytes, u32 frame bytes, the header, the frame
// all numbers little-endian. A message's frame is a whole peer frame, its 4-byte prefix included,
// as it came; 0 frame bytes means a message without a frame. A heartbeat has neither.
//
// Every length the other node sends is checked against its bound before anything is sized by it.

#include "wire/Codec.h"
#include "wire/Packet.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t kNodeNonceBytes = 32;
inline constexpr size_t kNodeProofBytes = 32;
// Node names are the operator's host names or chosen names; 1 KiB is more than any of them and
// bounds what a hello may make us hold.
inline constexpr size_t kMaxNodeNameBytes = 1024;
inline constexpr size_t kNodeHelloFixedBytes = 4 + 1 + kNodeNonceBytes + 2;
inline constexpr size_t kNodeRecordPrefixBytes = 9;

using NodeNonce = std::array<uint8_t, kNodeNonceBytes>;
using NodeProof = std::array<uint8_t, kNodeProofBytes>;

enum class NodeRecordKind : uint8_t {
    Message = 1,
    Heartbeat = 2,
};

// Which side a proof speaks for, so that a proof cannot be sent back to the node that made it.
enum class NodeLinkSide : uint8_t {
    Dialer = 'D',
    Listener = 'L',
};

// A random nonce from the kernel; false when it could not give one (the link is then not made).
bool MakeNodeNonce(NodeNonce& nonce);

std::vector<uint8_t> EncodeNodeHello(std::string_view strName, const NodeNonce& nonce);

// The proof side makes for the link between strDialer and strListener with the two nonces.
NodeProof MakeNodeProof(const std::vector<uint8_t>& secret, NodeLinkSide side, std::string_view strDialer,
                        std::string_view strListener, const NodeNonce& dialerNonce, const NodeNonce& listenerNonce);
// Constant-time comparison: how much of a proof matched must not show in the time taken.
bool NodeProofsEqual(const NodeProof& a, const NodeProof& b);

// The record prefix of a message (nFrameBytes 0: no frame) or a heartbeat.
std::array<uint8_t, kNodeRecordPrefixBytes> EncodeNodeRecordPrefix(NodeRecordKind kind, uint32_t nHeaderBytes,
                                                                   uint32_t nFrameBytes);

// Bounds of what the other node may send; a claim past them ends the link.
struct NodeLinkBounds {
    uint32_t m_nMaxHeaderBytes = 1u << 20;
    uint32_t m_nMaxFrameBytes = 64u * 1024 * 1024 + 4;
};

// Cuts the byte stream of a link into its hello, its proof and then its records. Items come out
// through the sink in the order they arrived; the sink returns false to stop (the link is being
// closed), and Feed then returns false too.
class CNodeLinkReader {
public:
    struct Sink {
        virtual ~Sink() = default;
        virtual bool OnHello(const std::string& strName, const NodeNonce& nonce) = 0;
        virtual bool OnProof(const NodeProof& proof) = 0;
        virtual bool OnMessage(std::vector<uint8_t> header, SharedFrame frame) = 0;
        virtual bool OnHeartbeat() = 0;
    };

    explicit CNodeLinkReader(const NodeLinkBounds& bounds) : m_bounds(bounds) {}

    // False once the stream is broken (Error() says how) or the sink stopped.
    bool Feed(const uint8_t* pData, size_t nBytes, Sink& sink);
    const char* Error() const { return m_pszError; }
    // Bytes held for the item in progress, reserved or not: what a claim has made us allocate.
    size_t HeldBytes() const;

private:
    enum class Phase : uint8_t { HelloFixed, HelloName, Proof, RecordPrefix, Header, Frame, Broken };

    bool Fail(const char* pszError);
    bool OnFixedPart(Sink& sink);
    bool OnHeaderDone(Sink& sink);
    bool OnFrameDone(Sink& sink);
    // Appends to the frame in progress, growing it in steps so that a claim costs memory only as
    // its bytes arrive.
    void AppendToFrame(const uint8_t* pData, size_t nBytes);

    NodeLinkBounds m_bounds;
    Phase m_phase = Phase::HelloFixed;
    const char* m_pszError = nullptr;
    // The fixed-size parts (hello, proof, record prefix) gather here.
    std::array<uint8_t, kNodeHelloFixedBytes> m_fixed{};
    size_t m_nFixed = 0;
    NodeNonce m_nonce{};
    std::string m_strName;
    size_t m_nNameBytes = 0;
    uint32_t m_nHeaderBytes = 0;
    uint32_t m_nFrameBytes = 0;
    std::vector<uint8_t> m_header;
    std::shared_ptr<Frame> m_pFrame;
};
