#pragma once
// A whole frame as it travels: the u32 cipher length, then the cipher text.
//
// A frame holds its bytes in the pieces they came in: the first piece (a frame built in one go,
// as the encoder builds one, has no other), then the chunks a large body was received into, in
// order. The pieces are written out as they are, one iovec each, and never joined: forwarding a
// large frame copies none of its bytes. Whoever needs some of them reads them through the pieces
// or copies a range out.
//
// Frames are shared, never changed after they are made, so one frame can be queued to many
// connections; copying one copies its first piece and shares the chunks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

class CFrame {
public:
    CFrame() = default;
    explicit CFrame(size_t nBytes, uint8_t nFill = 0) : m_first(nBytes, nFill) {}
    CFrame(std::initializer_list<uint8_t> bytes) : m_first(bytes) {}
    explicit CFrame(std::vector<uint8_t> bytes) : m_first(std::move(bytes)) {}

    size_t size() const { return m_first.size() + m_nRestBytes; }
    bool empty() const { return size() == 0; }

    // The first piece, which a builder fills (appending to it after a chunk was added would put
    // its bytes before the chunk's).
    std::vector<uint8_t>& First() { return m_first; }
    const std::vector<uint8_t>& First() const { return m_first; }

    // A chunk after the pieces so far; its first nBytes are the frame's next bytes.
    void AppendPiece(std::shared_ptr<const uint8_t[]> pBytes, size_t nBytes);

    // The pieces in order; the first may be empty, no later one is.
    size_t PieceCount() const { return 1 + m_rest.size(); }
    std::span<const uint8_t> Piece(size_t nIndex) const
    {
        return nIndex == 0 ? std::span<const uint8_t>(m_first) : m_rest[nIndex - 1].Bytes();
    }

    // Calls visit(bytes, nDone) for each part of the range [nOffset, nOffset + nBytes) that lies
    // in one piece, in order; nDone counts the range's bytes before that part. The range is cut
    // to the frame's end.
    template <class TVisit> void VisitRange(size_t nOffset, size_t nBytes, TVisit&& visit) const
    {
        size_t nDone = 0;
        for (size_t i = 0; i < PieceCount() && nDone < nBytes; ++i) {
            const std::span<const uint8_t> piece = Piece(i);
            if (nOffset >= piece.size()) {
                nOffset -= piece.size();
                continue;
            }
            const size_t nTake = std::min(piece.size() - nOffset, nBytes - nDone);
            visit(piece.subspan(nOffset, nTake), nDone);
            nDone += nTake;
            nOffset = 0;
        }
    }

    // Copies out the bytes from nOffset on, as many as out holds or the frame has; returns the
    // count.
    size_t CopyOut(size_t nOffset, std::span<uint8_t> out) const;
    // Every byte in one vector: for tests and tools, never on the forwarding path.
    std::vector<uint8_t> Bytes() const;

    // Byte by byte across the pieces, for code that walks a frame (tests, tools).
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = uint8_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const uint8_t*;
        using reference = const uint8_t&;

        const_iterator() = default;
        reference operator*() const { return m_pFrame->Piece(m_nPiece)[m_nOffset]; }
        const_iterator& operator++()
        {
            ++m_nOffset;
            SkipEnded();
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        friend class CFrame;
        const_iterator(const CFrame* pFrame, size_t nPiece) : m_pFrame(pFrame), m_nPiece(nPiece) { SkipEnded(); }
        void SkipEnded()
        {
            while (m_nPiece < m_pFrame->PieceCount() && m_nOffset == m_pFrame->Piece(m_nPiece).size()) {
                ++m_nPiece;
                m_nOffset = 0;
            }
        }
        const CFrame* m_pFrame = nullptr;
        size_t m_nPiece = 0;
        size_t m_nOffset = 0;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, PieceCount()); }

    // The same bytes, however they are cut into pieces.
    bool operator==(const CFrame& other) const;
    bool operator==(std::span<const uint8_t> bytes) const;
    bool operator==(const std::vector<uint8_t>& bytes) const { return *this == std::span<const uint8_t>(bytes); }

private:
    struct Chunk {
        std::shared_ptr<const uint8_t[]> pBytes;
        size_t nBytes = 0;
        std::span<const uint8_t> Bytes() const { return {pBytes.get(), nBytes}; }
    };

    std::vector<uint8_t> m_first;
    std::vector<Chunk> m_rest;
    size_t m_nRestBytes = 0;
};

// The name the rest of the code uses for it.
using Frame = CFrame;
using SharedFrame = std::shared_ptr<const Frame>;
