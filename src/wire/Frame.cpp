/*
 * Copies and compares frames held in several pieces. The work goes through VisitRange, which hands
 * over each contiguous part with the count of bytes before it, so no piece has to be joined to
 * another.
 */
#include "wire/Frame.h"

#include <cstring>

void CFrame::AppendPiece(std::shared_ptr<const uint8_t[]> pBytes, size_t nBytes)
{
    // Keeps every piece after the first non-empty.
    if (nBytes == 0)
        return;
    m_rest.push_back(Chunk{std::move(pBytes), nBytes});
    m_nRestBytes += nBytes;
}

size_t CFrame::CopyOut(size_t nOffset, std::span<uint8_t> out) const
{
    size_t nCopied = 0;
    VisitRange(nOffset, out.size(), [&](std::span<const uint8_t> part, size_t nDone) {
        std::memcpy(out.data() + nDone, part.data(), part.size());
        nCopied = nDone + part.size();
    });
    return nCopied;
}

std::vector<uint8_t> CFrame::Bytes() const
{
    std::vector<uint8_t> bytes(size());
    CopyOut(0, bytes);
    return bytes;
}

bool CFrame::operator==(std::span<const uint8_t> bytes) const
{
    // VisitRange stops at the frame's end, so without this check a longer input would match on its
    // common start.
    if (bytes.size() != size())
        return false;
    bool bSame = true;
    VisitRange(0, bytes.size(), [&](std::span<const uint8_t> part, size_t nDone) {
        bSame = bSame && std::memcmp(part.data(), bytes.data() + nDone, part.size()) == 0;
    });
    return bSame;
}

bool CFrame::operator==(const CFrame& other) const
{
    if (other.size() != size())
        return false;
    bool bSame = true;
    size_t nOffset = 0; // of other's piece i in the frame
    // Cuts may differ: for 4 + 6 bytes here against one piece of 10 there, the visit compares 4
    // bytes, then 6.
    for (size_t i = 0; i < other.PieceCount() && bSame; ++i) {
        const std::span<const uint8_t> piece = other.Piece(i);
        VisitRange(nOffset, piece.size(), [&](std::span<const uint8_t> part, size_t nDone) {
            bSame = bSame && std::memcmp(part.data(), piece.data() + nDone, part.size()) == 0;
        });
        nOffset += piece.size();
    }
    return bSame;
}
