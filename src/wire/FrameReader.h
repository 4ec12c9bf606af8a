#pragma once
// Cuts a byte stream into whole frames: a u32 cipher length, then that many bytes. Fed whatever
// arrived, it yields one complete frame at a time (prefix included). A frame whose cipher length is
// 0 is consumed and yields nothing. A cipher length over the limit is an error: nothing is
// allocated for it and the reader stays failed.
//
// The length is the sender's claim, not a size: a frame in progress holds the bytes received so
// far, never room for the announced size, and nothing is zero-filled ahead of the bytes. The bytes
// fed in with the prefix become the frame's first piece, which has room for them alone; the rest of
// the body, received in place or fed, lands in chunks that grow with what has arrived (each at most
// as large as that, at least kFirstChunkBytes, never past the body's end). The frame yielded is
// those pieces as they are (see Frame.h): no byte of it is copied again, and a frame that came whole
// with its prefix, as most small ones do, is one piece.

#include "Packet.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

class CFrameReader {
public:
    // The first chunk of a body, and the least any later chunk grows by. A body of this size or
    // less takes one chunk; a larger one doubles what it holds with each chunk, so a frame has at
    // most a few dozen pieces.
    static constexpr size_t kFirstChunkBytes = 64u * 1024;

    explicit CFrameReader(uint32_t nMaxFrameBytes);

    // The largest cipher length accepted from now on.
    void SetMaxFrameBytes(uint32_t nMaxFrameBytes) { m_nMaxFrameBytes = nMaxFrameBytes; }
    uint32_t MaxFrameBytes() const { return m_nMaxFrameBytes; }

    // Takes bytes from data up to the end of the first frame completed; returns how many it took.
    // A completed frame lands in frame (otherwise frame is reset). Call again with the rest.
    size_t Feed(std::span<const uint8_t> data, SharedFrame& frame);

    // Unfilled space for the body being read (empty between frames and while the prefix is still
    // incomplete), so that a large body can be received into place: the rest of the current chunk,
    // never more than the rest of the body. Commit says how many bytes were written there; it
    // returns the frame when that completed it. The space is valid until the next call.
    std::span<uint8_t> BodySpace();
    SharedFrame CommitBody(size_t nBytes);

    bool Failed() const { return m_bFailed; } // a cipher length over the limit was seen
    bool InFrame() const;                     // part of a frame has arrived, not all of it
                                              // (false once Failed)
    uint32_t RejectedLength() const { return m_nRejected; }

    // The bytes of the frame in progress received so far, its prefix (or the part of it that
    // arrived) included; 0 between frames and once Failed.
    size_t PendingBytes() const;
    // The memory the frame in progress holds: what its buffers were given room for, which may be
    // more than what has arrived (a chunk is made before the bytes it is for); 0 between frames.
    size_t HeldBytes() const;

private:
    struct Chunk {
        std::shared_ptr<uint8_t[]> pBytes; // not zero-filled: only [0, nFilled) was ever written
        size_t nSize = 0;
        size_t nFilled = 0;
    };

    bool HasBody() const { return m_nCipherBytes != 0; }
    size_t BodyRest() const { return m_nCipherBytes - m_nReceived; }
    void StartFrame(uint32_t nCipherBytes, size_t nInHand);
    size_t CopyIn(std::span<const uint8_t> data);
    Chunk& CurrentChunk();
    SharedFrame Received(size_t nBytes);
    SharedFrame Complete();

    uint32_t m_nMaxFrameBytes;
    uint8_t m_prefix[4] = {};
    size_t m_nPrefixBytes = 0;
    uint32_t m_nCipherBytes = 0;     // cipher length of the frame in progress; 0 while none
    size_t m_nReceived = 0;          // body bytes of that frame received so far
    std::shared_ptr<Frame> m_pFrame; // its first piece: the prefix and the body bytes that came with it
    std::vector<Chunk> m_chunks;     // the body bytes after those; the last one is being filled
    bool m_bFailed = false;
    uint32_t m_nRejected = 0;
};
