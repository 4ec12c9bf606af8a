#include "wire/FrameReader.h"

#include <algorithm>
#include <cstring>

CFrameReader::CFrameReader(uint32_t nMaxFrameBytes)
    : m_nMaxFrameBytes(nMaxFrameBytes)
{
}

size_t CFrameReader::Feed(std::span<const uint8_t> data, SharedFrame& frame)
{
    frame.reset();
    size_t nTaken = 0;
    while (!m_bFailed && nTaken < data.size()) {
        if (!m_pFrame) {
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
            m_pFrame = std::make_shared<Frame>(sizeof m_prefix + nCipherBytes);
            std::memcpy(m_pFrame->data(), m_prefix, sizeof m_prefix);
            m_nFilled = sizeof m_prefix;
        }
        const size_t nBody = std::min(m_pFrame->size() - m_nFilled, data.size() - nTaken);
        std::memcpy(m_pFrame->data() + m_nFilled, data.data() + nTaken, nBody);
        nTaken += nBody;
        frame = CommitBody(nBody);
        if (frame)
            break;
    }
    return nTaken;
}

std::span<uint8_t> CFrameReader::BodySpace()
{
    if (!m_pFrame)
        return {};
    return std::span<uint8_t>(m_pFrame->data() + m_nFilled, m_pFrame->size() - m_nFilled);
}

SharedFrame CFrameReader::CommitBody(size_t nBytes)
{
    if (!m_pFrame)
        return nullptr;
    m_nFilled += std::min(nBytes, m_pFrame->size() - m_nFilled);
    if (m_nFilled < m_pFrame->size())
        return nullptr;
    m_nFilled = 0;
    return std::move(m_pFrame);
}

bool CFrameReader::InFrame() const
{
    return !m_bFailed && (m_nPrefixBytes != 0 || m_pFrame != nullptr);
}
