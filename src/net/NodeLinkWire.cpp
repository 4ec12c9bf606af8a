/*
 * Builds the byte strings that open and frame a link, and parses the incoming ones from chunks of
 * any size. The parser is a state machine: Feed gathers bytes until the current part is whole, and
 * the On... helpers check that part, choose the next phase and call the sink. Progress lives in
 * the reader between calls, so a part may be split anywhere or several may share a chunk. A failed
 * check or a refusing sink ends in Fail, and the reader never leaves that state.
 */
#include "net/NodeLinkWire.h"

#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint8_t kHelloMagic[4] = {'V', 'X', 'N', 'L'};
constexpr uint8_t kVersion = 1;
// Sets the proof apart from any other use of the secret.
constexpr std::string_view kProofContext = "vexa node link proof 1";
// A frame's buffer is reserved whole up to this (one allocation, no copy as it grows), and grows
// in steps from it beyond, so that a large claim is only paid for as its bytes arrive.
constexpr size_t kFirstFrameReserve = 4u << 20;
// A header up to this size is reserved at once; a longer one grows as Feed inserts its bytes.
constexpr size_t kFirstHeaderReserve = 4096;

uint32_t ReadU32(const uint8_t* p)
{
    // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would
    // overflow a signed int. Bytes 04 01 00 00 give 260.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void PutU32(uint8_t* p, uint32_t n)
{
    p[0] = static_cast<uint8_t>(n);
    p[1] = static_cast<uint8_t>(n >> 8);
    p[2] = static_cast<uint8_t>(n >> 16);
    p[3] = static_cast<uint8_t>(n >> 24);
}

// The length goes in ahead of the name so that the boundary between two names is authenticated
// too: "ab" with "c" and "a" with "bc" would otherwise hash the same bytes.
void UpdateWithName(hmac_sha256_ctx& ctx, std::string_view strName)
{
    const uint8_t length[4] = {static_cast<uint8_t>(strName.size()), static_cast<uint8_t>(strName.size() >> 8),
                               static_cast<uint8_t>(strName.size() >> 16), static_cast<uint8_t>(strName.size() >> 24)};
    hmac_sha256_update(&ctx, sizeof length, length);
    hmac_sha256_update(&ctx, strName.size(), reinterpret_cast<const uint8_t*>(strName.data()));
}

} // namespace

bool MakeNodeNonce(NodeNonce& nonce)
{
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on from nDone. After a false return the nonce may be partly filled and must not be
    // used.
    size_t nDone = 0;
    while (nDone < nonce.size()) {
        const ssize_t nGot = ::getrandom(nonce.data() + nDone, nonce.size() - nDone, 0);
        if (nGot < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        nDone += static_cast<size_t>(nGot);
    }
    return true;
}

// The name must be 1 to kMaxNodeNameBytes long, because the reader at the other end refuses
// anything else. A 300-byte name gives a 339-byte hello whose length bytes are 44 and 1.
std::vector<uint8_t> EncodeNodeHello(std::string_view strName, const NodeNonce& nonce)
{
    std::vector<uint8_t> hello(kNodeHelloFixedBytes + strName.size());
    std::memcpy(hello.data(), kHelloMagic, sizeof kHelloMagic);
    hello[4] = kVersion;
    std::memcpy(hello.data() + 5, nonce.data(), nonce.size());
    hello[5 + kNodeNonceBytes] = static_cast<uint8_t>(strName.size());
    hello[6 + kNodeNonceBytes] = static_cast<uint8_t>(strName.size() >> 8);
    std::memcpy(hello.data() + kNodeHelloFixedBytes, strName.data(), strName.size());
    return hello;
}

// Both nodes must hash the same fields in the same order, so the dialer's name and nonce come
// first whichever side is proving. Only the side byte differs between the two proofs of one link.
NodeProof MakeNodeProof(const std::vector<uint8_t>& secret, NodeLinkSide side, std::string_view strDialer,
                        std::string_view strListener, const NodeNonce& dialerNonce, const NodeNonce& listenerNonce)
{
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, secret.size(), secret.data());
    hmac_sha256_update(&ctx, kProofContext.size(), reinterpret_cast<const uint8_t*>(kProofContext.data()));
    const uint8_t nSide = static_cast<uint8_t>(side);
    hmac_sha256_update(&ctx, 1, &nSide);
    UpdateWithName(ctx, strDialer);
    UpdateWithName(ctx, strListener);
    hmac_sha256_update(&ctx, dialerNonce.size(), dialerNonce.data());
    hmac_sha256_update(&ctx, listenerNonce.size(), listenerNonce.data());
    NodeProof proof{};
    hmac_sha256_digest(&ctx, proof.size(), proof.data());
    return proof;
}

bool NodeProofsEqual(const NodeProof& a, const NodeProof& b)
{
    return memeql_sec(a.data(), b.data(), a.size()) != 0;
}

// A message with a 300-byte header and no frame becomes 01 2C 01 00 00 00 00 00 00.
std::array<uint8_t, kNodeRecordPrefixBytes> EncodeNodeRecordPrefix(NodeRecordKind kind, uint32_t nHeaderBytes,
                                                                   uint32_t nFrameBytes)
{
    std::array<uint8_t, kNodeRecordPrefixBytes> prefix{};
    prefix[0] = static_cast<uint8_t>(kind);
    PutU32(prefix.data() + 1, nHeaderBytes);
    PutU32(prefix.data() + 5, nFrameBytes);
    return prefix;
}

// Counts capacity, not size, because memory is reserved ahead of the bytes. The name stays held
// after the hello and goes on counting.
size_t CNodeLinkReader::HeldBytes() const
{
    return m_header.capacity() + (m_pFrame ? m_pFrame->First().capacity() : 0) + m_strName.capacity();
}

// Returns false so that callers can fail and return in one statement. Only the pointer is kept, so
// the text must outlive the reader, as a literal does.
bool CNodeLinkReader::Fail(const char* pszError)
{
    m_phase = Phase::Broken;
    m_pszError = pszError;
    m_header = {};
    m_pFrame.reset();
    return false;
}

// True means the input is used up and more is wanted. The loop ends only there or on failure, so
// one call can deliver several items.
bool CNodeLinkReader::Feed(const uint8_t* pData, size_t nBytes, Sink& sink)
{
    while (m_phase != Phase::Broken) {
        size_t nWanted = 0;
        switch (m_phase) {
        case Phase::HelloFixed:
            nWanted = kNodeHelloFixedBytes;
            break;
        case Phase::Proof:
            nWanted = kNodeProofBytes;
            break;
        case Phase::RecordPrefix:
            nWanted = kNodeRecordPrefixBytes;
            break;
        case Phase::HelloName: {
            const size_t nTake = std::min(nBytes, m_nNameBytes - m_strName.size());
            m_strName.append(reinterpret_cast<const char*>(pData), nTake);
            pData += nTake;
            nBytes -= nTake;
            if (m_strName.size() < m_nNameBytes)
                return true;
            // The phase moves on before the sink is called, here and for the other items, so
            // Fail's Broken is the last state set if the sink refuses.
            m_phase = Phase::Proof;
            if (!sink.OnHello(m_strName, m_nonce))
                return Fail("closed by the link");
            continue;
        }
        case Phase::Header: {
            const size_t nTake = std::min(nBytes, m_nHeaderBytes - m_header.size());
            m_header.insert(m_header.end(), pData, pData + nTake);
            pData += nTake;
            nBytes -= nTake;
            if (m_header.size() < m_nHeaderBytes)
                return true;
            if (!OnHeaderDone(sink))
                return false;
            continue;
        }
        case Phase::Frame: {
            const size_t nTake = std::min(nBytes, static_cast<size_t>(m_nFrameBytes) - m_pFrame->size());
            // The size before the append makes the prefix check run once, on the chunk that
            // completes the prefix. The sum is taken in 64 bits so that a huge prefix cannot wrap
            // round to a matching length. A 104-byte frame must carry the prefix 100.
            const size_t nHadBytes = m_pFrame->size();
            AppendToFrame(pData, nTake);
            pData += nTake;
            nBytes -= nTake;
            // The peer frame's own prefix must say what the record says, or the core would be
            // handed a frame that is not one.
            if (nHadBytes < kFramePrefixBytes && m_pFrame->size() >= kFramePrefixBytes &&
                static_cast<uint64_t>(ReadU32(m_pFrame->First().data())) + kFramePrefixBytes != m_nFrameBytes)
                return Fail("frame length disagrees with its record");
            if (m_pFrame->size() < m_nFrameBytes)
                return true;
            if (!OnFrameDone(sink))
                return false;
            continue;
        }
        case Phase::Broken:
            return false;
        }
        // The fixed-size phases share this gathering. If 30 of the hello's 39 bytes arrive,
        // m_nFixed stays 30 and the next call asks for 9.
        const size_t nTake = std::min(nBytes, nWanted - m_nFixed);
        std::memcpy(m_fixed.data() + m_nFixed, pData, nTake);
        m_nFixed += nTake;
        pData += nTake;
        nBytes -= nTake;
        if (m_nFixed < nWanted)
            return true;
        // Only the count is reset; OnFixedPart still reads the bytes in m_fixed.
        m_nFixed = 0;
        if (!OnFixedPart(sink))
            return false;
    }
    return false;
}

bool CNodeLinkReader::OnFixedPart(Sink& sink)
{
    switch (m_phase) {
    case Phase::HelloFixed: {
        if (std::memcmp(m_fixed.data(), kHelloMagic, sizeof kHelloMagic) != 0)
            return Fail("not a node link");
        if (m_fixed[4] != kVersion)
            return Fail("unknown node link version");
        std::memcpy(m_nonce.data(), m_fixed.data() + 5, m_nonce.size());
        m_nNameBytes =
            static_cast<size_t>(m_fixed[5 + kNodeNonceBytes]) | static_cast<size_t>(m_fixed[6 + kNodeNonceBytes]) << 8;
        // Checked before the reserve below, so the claimed length cannot size an allocation beyond
        // the bound.
        if (m_nNameBytes == 0 || m_nNameBytes > kMaxNodeNameBytes)
            return Fail("node name length out of bounds");
        m_strName.reserve(m_nNameBytes);
        m_phase = Phase::HelloName;
        return true;
    }
    case Phase::Proof: {
        NodeProof proof{};
        std::memcpy(proof.data(), m_fixed.data(), proof.size());
        m_phase = Phase::RecordPrefix;
        if (!sink.OnProof(proof))
            return Fail("closed by the link");
        return true;
    }
    case Phase::RecordPrefix: {
        const uint8_t nKind = m_fixed[0];
        m_nHeaderBytes = ReadU32(m_fixed.data() + 1);
        m_nFrameBytes = ReadU32(m_fixed.data() + 5);
        // A heartbeat leaves the phase at RecordPrefix, so the next record follows directly.
        if (nKind == static_cast<uint8_t>(NodeRecordKind::Heartbeat)) {
            if (m_nHeaderBytes != 0 || m_nFrameBytes != 0)
                return Fail("heartbeat with a body");
            if (!sink.OnHeartbeat())
                return Fail("closed by the link");
            return true;
        }
        if (nKind != static_cast<uint8_t>(NodeRecordKind::Message))
            return Fail("unknown record kind");
        if (m_nHeaderBytes > m_bounds.m_nMaxHeaderBytes)
            return Fail("header over its bound");
        if (m_nFrameBytes > m_bounds.m_nMaxFrameBytes)
            return Fail("frame over its bound");
        // A frame of 1 to 3 bytes would never reach the prefix check in Feed, so it is refused
        // here. Zero is allowed and means no frame.
        if (m_nFrameBytes != 0 && m_nFrameBytes < kFramePrefixBytes)
            return Fail("frame shorter than its prefix");
        m_header.clear();
        m_header.reserve(std::min<size_t>(m_nHeaderBytes, kFirstHeaderReserve));
        m_phase = Phase::Header;
        if (m_nHeaderBytes == 0)
            return OnHeaderDone(sink);
        return true;
    }
    // Feed handles the other phases itself and does not call this for them.
    default:
        return Fail("reader out of step");
    }
}

// Also called straight from OnFixedPart when the header is empty. A message without a frame is
// delivered here; otherwise the header waits in m_header until OnFrameDone.
bool CNodeLinkReader::OnHeaderDone(Sink& sink)
{
    if (m_nFrameBytes == 0) {
        m_phase = Phase::RecordPrefix;
        if (!sink.OnMessage(std::move(m_header), nullptr))
            return Fail("closed by the link");
        m_header = {};
        return true;
    }
    m_pFrame = std::make_shared<Frame>();
    m_pFrame->First().reserve(std::min<size_t>(m_nFrameBytes, kFirstFrameReserve));
    m_phase = Phase::Frame;
    return true;
}

bool CNodeLinkReader::OnFrameDone(Sink& sink)
{
    m_phase = Phase::RecordPrefix;
    // The reader gives up its reference, so the next frame is built in a fresh object and never
    // alters one already delivered.
    SharedFrame frame = std::move(m_pFrame);
    m_pFrame.reset();
    if (!sink.OnMessage(std::move(m_header), std::move(frame)))
        return Fail("closed by the link");
    m_header = {};
    return true;
}

void CNodeLinkReader::AppendToFrame(const uint8_t* pData, size_t nBytes)
{
    std::vector<uint8_t>& frame = m_pFrame->First();
    const size_t nNeeded = frame.size() + nBytes;
    // Capacity at least doubles, which keeps copying low, but is capped at the claimed length. A
    // 10 MiB frame starts at 4 MiB, grows to 8 and then to 10 rather than 16, if it arrives in
    // small chunks. Feed never passes more than the frame still lacks, so the cap is never below
    // nNeeded.
    if (nNeeded > frame.capacity())
        frame.reserve(std::min<size_t>(m_nFrameBytes, std::max(nNeeded, frame.capacity() * 2)));
    frame.insert(frame.end(), pData, pData + nBytes);
}
