#pragma once
// Cuts a byte stream into whole frames: a u32 cipher length, then that many bytes. Fed whatever
// arrived, it yields one complete frame at a time (prefix included). A frame whose cipher length is
// 0 is consumed and yields nothing. A cipher length over the limit is an error: nothing is
// allocated for it and the reader stays failed.

#include "Packet.h"

#include <cstddef>
#include <cstdint>
#include <span>

class CFrameReader {
public:
    explicit CFrameReader(uint32_t nMaxFrameBytes);

    // The largest cipher length accepted from now on.
    void SetMaxFrameBytes(uint32_t nMaxFrameBytes) { m_nMaxFrameBytes = nMaxFrameBytes; }
    uint32_t MaxFrameBytes() const { return m_nMaxFrameBytes; }

    // Takes bytes from data up to the end of the first frame completed; returns how many it took.
    // A completed frame lands in frame (otherwise frame is reset). Call again with the rest.
    size_t Feed(std::span<const uint8_t> data, SharedFrame& frame);

    // The unfilled rest of the body being read (empty between frames), so that a large body can be
    // received into place without a copy. Commit says how many bytes were written there; it
    // returns the frame when that completed it.
    std::span<uint8_t> BodySpace();
    SharedFrame CommitBody(size_t nBytes);

    bool Failed() const { return m_bFailed; }       // a cipher length over the limit was seen
    bool InFrame() const;                            // part of a frame has arrived, not all of it
                                                     // (false once Failed)
    uint32_t RejectedLength() const { return m_nRejected; }

private:
    uint32_t m_nMaxFrameBytes;
    uint8_t m_prefix[4] = {};
    size_t m_nPrefixBytes = 0;
    std::shared_ptr<Frame> m_pFrame; // frame being filled, sized at its prefix
    size_t m_nFilled = 0;            // bytes of m_pFrame filled, prefix included
    bool m_bFailed = false;
    uint32_t m_nRejected = 0;
};
