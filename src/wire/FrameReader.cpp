#include "wire/FrameReader.h"

#include <algorithm>
#include <cstring>

CFrameReader::CFrameReader(uint32_t nMaxFrameBytes) : m_nMaxFrameBytes(nMaxFrameBytes)
{
}

size_t CFrameReader::Feed(std::span<const uint8_t> data, SharedFrame& frame)
{
    frame.reset();
    size_t nTaken = 0;
    while (!m_bFailed && nTaken < data.size()) {
        if (!HasBody()) {
            const size_t nPrefix = std::min(sizeof m_prefix - m_nPrefixBytes, data.size() - nTaken);
            std::memcpy(m_prefix + m_nPrefixBytes, data.data() + nTaken, nPrefix);
            m_nPrefixBytes += nPrefix;
            nTaken += nPrefix;
            if (m_nPrefixBytes < sizeof m_prefix)
                break;
            m_nPrefixBytes = 0;
            uint32_t nCipherBytes = 0;
            for (size_t i = 0; i < sizeof m_prefix; ++i)
                nCipherBytes |= static_cast<uint32_t>(m_prefix[i]) << (8 * i);
            if (nCipherBytes == 0)
                continue; // an empty frame carries no message
            if (nCipherBytes > m_nMaxFrameBytes) {
                // Decided before any allocation: a peer cannot make the relay reserve memory by
                // announcing a large frame.
                m_bFailed = true;
                m_nRejected = nCipherBytes;
                break;
            }
            if (data.size() - nTaken >= nCipherBytes) {
                // The whole frame is at hand (the common case for small messages): copied once,
                // straight into its frame.
                auto pFrame = std::make_shared<Frame>();
                std::vector<uint8_t>& first = pFrame->First();
                first.reserve(sizeof m_prefix + nCipherBytes);
                first.insert(first.end(), m_prefix, m_prefix + sizeof m_prefix);
                first.insert(first.end(), data.begin() + static_cast<ptrdiff_t>(nTaken),
                             data.begin() + static_cast<ptrdiff_t>(nTaken + nCipherBytes));
                nTaken += nCipherBytes;
                frame = std::move(pFrame);
                break;
            }
            StartFrame(nCipherBytes, data.size() - nTaken);
        }
        while (nTaken < data.size()) {
            nTaken += CopyIn(data.subspan(nTaken));
            if (m_nReceived == m_nCipherBytes) {
                frame = Complete();
                return nTaken;
            }
        }
    }
    return nTaken;
}

// The prefix is in; nInHand body bytes came with it and are about to be appended.
void CFrameReader::StartFrame(uint32_t nCipherBytes, size_t nInHand)
{
    m_nCipherBytes = nCipherBytes;
    m_pFrame = std::make_shared<Frame>();
    std::vector<uint8_t>& first = m_pFrame->First();
    first.reserve(sizeof m_prefix + std::min<size_t>(nCipherBytes, nInHand));
    first.insert(first.end(), m_prefix, m_prefix + sizeof m_prefix);
}

// Copies what fits of data after the body received so far: into the first piece while it has room
// (the bytes that came with the prefix), otherwise into the current chunk. Returns the count.
size_t CFrameReader::CopyIn(std::span<const uint8_t> data)
{
    size_t nCopy = 0;
    std::vector<uint8_t>& first = m_pFrame->First();
    if (m_chunks.empty() && first.size() < first.capacity()) {
        nCopy = std::min({data.size(), first.capacity() - first.size(), BodyRest()});
        first.insert(first.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(nCopy));
    } else {
        Chunk& chunk = CurrentChunk();
        nCopy = std::min(data.size(), chunk.nSize - chunk.nFilled);
        std::memcpy(chunk.pBytes.get() + chunk.nFilled, data.data(), nCopy);
        chunk.nFilled += nCopy;
    }
    m_nReceived += nCopy;
    return nCopy;
}

CFrameReader::Chunk& CFrameReader::CurrentChunk()
{
    if (m_chunks.empty() || m_chunks.back().nFilled == m_chunks.back().nSize) {
        // At most what has arrived so far: a sender pays for every byte held with a byte sent.
        Chunk chunk;
        chunk.nSize = std::min(BodyRest(), std::max(kFirstChunkBytes, m_nReceived));
        chunk.pBytes = std::make_shared_for_overwrite<uint8_t[]>(chunk.nSize);
        m_chunks.push_back(std::move(chunk));
    }
    return m_chunks.back();
}

std::span<uint8_t> CFrameReader::BodySpace()
{
    if (m_bFailed || !HasBody())
        return {};
    Chunk& chunk = CurrentChunk();
    return std::span<uint8_t>(chunk.pBytes.get() + chunk.nFilled, chunk.nSize - chunk.nFilled);
}

SharedFrame CFrameReader::CommitBody(size_t nBytes)
{
    if (m_bFailed || !HasBody() || m_chunks.empty())
        return nullptr;
    const Chunk& chunk = m_chunks.back();
    return Received(std::min(nBytes, chunk.nSize - chunk.nFilled));
}

// nBytes more were written into the current chunk.
SharedFrame CFrameReader::Received(size_t nBytes)
{
    if (nBytes == 0)
        return nullptr;
    m_chunks.back().nFilled += nBytes;
    m_nReceived += nBytes;
    if (m_nReceived < m_nCipherBytes)
        return nullptr;
    return Complete();
}

SharedFrame CFrameReader::Complete()
{
    // The chunks become the frame's later pieces as they are: nothing is copied.
    for (Chunk& chunk : m_chunks)
        m_pFrame->AppendPiece(std::move(chunk.pBytes), chunk.nFilled);
    m_chunks.clear();
    m_nCipherBytes = 0;
    m_nReceived = 0;
    return std::move(m_pFrame);
}

bool CFrameReader::InFrame() const
{
    return !m_bFailed && (m_nPrefixBytes != 0 || HasBody());
}

size_t CFrameReader::HeldBytes() const
{
    size_t nBytes = m_pFrame ? m_pFrame->First().capacity() : 0;
    for (const Chunk& chunk : m_chunks)
        nBytes += chunk.nSize;
    return nBytes;
}

size_t CFrameReader::PendingBytes() const
{
    if (m_bFailed)
        return 0;
    return HasBody() ? sizeof m_prefix + m_nReceived : m_nPrefixBytes;
}
