// The frame reader on arbitrary byte streams cut into arbitrary pieces, each piece given either
// through Feed or first into the body space, checked against a plain cutter that sees the whole
// stream at once: the same frames, the same failure at the same place, the same bytes pending at
// every step, and a body space that never reaches past the frame.
//
// Input: a byte of options (frame limit 65,536, 64 MiB or 4 GiB - 1; whether the limit is raised to
// 64 MiB after the first frame, as a login does), a count of piece-size bytes and those bytes
// (bit 7: into the body space first; bits 0-6: size - 1, times 1 or 61 by the option byte), then
// the stream.

#include "FuzzSupport.h"

#include "wire/Codec.h"
#include "wire/FrameReader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace {

struct ReferenceFrame {
    size_t nStart = 0; // offset of its prefix in the stream
    size_t nEnd = 0;   // offset after its last byte
};

struct ReferenceCut {
    std::vector<ReferenceFrame> frames; // frames with a body, in order
    std::vector<size_t> ends;           // where every frame ends, empty ones included, in order
    bool bFailed = false;
    size_t nFailedAt = 0; // offset after the prefix that was over the limit
    uint32_t nRejected = 0;
};

uint32_t LoadU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

ReferenceCut CutWhole(std::span<const uint8_t> stream, uint32_t nFirstLimit, uint32_t nLaterLimit)
{
    ReferenceCut cut;
    size_t nPos = 0;
    while (stream.size() - nPos >= 4) {
        const uint32_t nLength = LoadU32(stream.data() + nPos);
        const uint32_t nLimit = cut.frames.empty() ? nFirstLimit : nLaterLimit;
        if (nLength > nLimit) {
            cut.bFailed = true;
            cut.nFailedAt = nPos + 4;
            cut.nRejected = nLength;
            return cut;
        }
        if (stream.size() - nPos - 4 < nLength)
            break;
        if (nLength != 0)
            cut.frames.push_back({nPos, nPos + 4 + nLength});
        cut.ends.push_back(nPos + 4 + nLength);
        nPos += 4 + nLength;
    }
    return cut;
}

// What the reader should report pending after the first nConsumed bytes of the stream: what it
// took since the end of the last frame, empty ones included (their ends come in stream order).
size_t ExpectedPending(const ReferenceCut& cut, size_t nConsumed)
{
    if (cut.bFailed && nConsumed >= cut.nFailedAt)
        return 0;
    const auto after = std::upper_bound(cut.ends.begin(), cut.ends.end(), nConsumed);
    return nConsumed - (after == cut.ends.begin() ? 0 : *(after - 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    CFuzzInput in(pData, nSize);
    const uint8_t nOptions = in.Byte();
    constexpr uint32_t kLimits[] = {kLoginMaxFrameBytes, kDefaultMaxFrameBytes, std::numeric_limits<uint32_t>::max()};
    const uint32_t nFirstLimit = kLimits[(nOptions & 3) % 3];
    const bool bRaise = (nOptions & 4) != 0;
    const uint32_t nLaterLimit = bRaise ? kDefaultMaxFrameBytes : nFirstLimit;
    const size_t nScale = (nOptions & 8) != 0 ? 61 : 1;
    const std::span<const uint8_t> plan = in.Take(in.Byte() % 33);
    const std::vector<uint8_t> stream(in.Rest().begin(), in.Rest().end());

    const ReferenceCut cut = CutWhole(stream, nFirstLimit, nLaterLimit);
    CFrameReader reader(nFirstLimit);
    std::vector<Frame> frames;
    size_t nPos = 0;
    size_t nStep = 0;
    auto take = [&](const SharedFrame& frame) {
        FUZZ_CHECK(frame->size() >= 5);
        frames.push_back(*frame);
        if (bRaise)
            reader.SetMaxFrameBytes(nLaterLimit);
    };
    while (nPos < stream.size() && !reader.Failed()) {
        const uint8_t nPiece = plan.empty() ? 0x7F : plan[nStep++ % plan.size()];
        size_t nRest = std::min(stream.size() - nPos, ((nPiece & 0x7F) + size_t{1}) * nScale);
        if ((nPiece & 0x80) != 0) {
            const std::span<uint8_t> space = reader.BodySpace();
            // The space holds body bytes only: never past the end of the frame in progress.
            if (reader.InFrame() && !space.empty()) {
                const size_t nPending = reader.PendingBytes();
                FUZZ_CHECK(nPending >= 4);
                FUZZ_CHECK(nPending + space.size() <= 4 + size_t{LoadU32(stream.data() + nPos - (nPending))});
            } else {
                FUZZ_CHECK(space.empty());
            }
            const size_t nInPlace = std::min(space.size(), nRest);
            if (nInPlace > 0)
                std::memcpy(space.data(), stream.data() + nPos, nInPlace);
            nPos += nInPlace;
            nRest -= nInPlace;
            if (nInPlace > 0)
                if (const SharedFrame frame = reader.CommitBody(nInPlace))
                    take(frame);
            FUZZ_CHECK(reader.PendingBytes() == ExpectedPending(cut, nPos));
        }
        while (nRest > 0) {
            SharedFrame frame;
            const size_t nTaken = reader.Feed(std::span<const uint8_t>(stream.data() + nPos, nRest), frame);
            FUZZ_CHECK(nTaken <= nRest);
            nPos += nTaken;
            nRest -= nTaken;
            if (frame)
                take(frame);
            FUZZ_CHECK(reader.PendingBytes() == ExpectedPending(cut, nPos));
            if (nTaken == 0)
                break;
        }
    }

    FUZZ_CHECK(frames.size() == cut.frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const ReferenceFrame& f = cut.frames[i];
        FUZZ_CHECK(frames[i].size() == f.nEnd - f.nStart);
        FUZZ_CHECK(std::equal(frames[i].begin(), frames[i].end(), stream.begin() + static_cast<ptrdiff_t>(f.nStart)));
    }
    FUZZ_CHECK(reader.Failed() == cut.bFailed);
    if (cut.bFailed) {
        FUZZ_CHECK(nPos == cut.nFailedAt);
        FUZZ_CHECK(reader.RejectedLength() == cut.nRejected);
        FUZZ_CHECK(!reader.InFrame());
        FUZZ_CHECK(reader.BodySpace().empty());
        SharedFrame frame;
        FUZZ_CHECK(reader.Feed(stream, frame) == 0 && !frame);
    } else {
        FUZZ_CHECK(nPos == stream.size());
        FUZZ_CHECK(reader.InFrame() == (ExpectedPending(cut, nPos) != 0));
    }
    return 0;
}
