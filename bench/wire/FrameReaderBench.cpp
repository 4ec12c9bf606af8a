// Cutting a stream of frames the way the peer socket does: each read fills the reader's body space
// first and a 64 KiB staging buffer after it, the staged bytes are fed in, and the frames taken.
// memcpy stands in for readv, so the figures are the reader's own cost plus one copy per byte.

#include "wire/Codec.h"
#include "wire/FrameReader.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

static constexpr size_t kStagingBytes = 64u * 1024;

// nFrames frames of nBody body bytes each, back to back.
static std::vector<uint8_t> Stream(size_t nBody, size_t nFrames)
{
    std::vector<uint8_t> stream;
    stream.reserve(nFrames * (4 + nBody));
    for (size_t n = 0; n < nFrames; ++n) {
        for (size_t i = 0; i < 4; ++i)
            stream.push_back(static_cast<uint8_t>(nBody >> (8 * i)));
        for (size_t i = 0; i < nBody; ++i)
            stream.push_back(static_cast<uint8_t>(i * 7 + n));
    }
    return stream;
}

// One pass over the stream in reads of at most nReadBytes; returns the frames cut.
static size_t CutStream(const std::vector<uint8_t>& stream, size_t nReadBytes, std::vector<uint8_t>& staging)
{
    CFrameReader reader(kDefaultMaxFrameBytes);
    size_t nPos = 0;
    size_t nFrames = 0;
    while (nPos < stream.size()) {
        const std::span<uint8_t> body = reader.BodySpace();
        const size_t nAvailable = std::min(nReadBytes, stream.size() - nPos);
        const size_t nInBody = std::min(body.size(), nAvailable);
        std::memcpy(body.data(), stream.data() + nPos, nInBody);
        nPos += nInBody;
        if (nInBody > 0) {
            if (SharedFrame frame = reader.CommitBody(nInBody)) {
                benchmark::DoNotOptimize(frame->Piece(0).data());
                ++nFrames;
            }
        }
        const size_t nStaged = std::min(staging.size(), nAvailable - nInBody);
        std::memcpy(staging.data(), stream.data() + nPos, nStaged);
        nPos += nStaged;
        size_t nDone = 0;
        while (nDone < nStaged) {
            SharedFrame frame;
            nDone += reader.Feed(std::span<const uint8_t>(staging.data() + nDone, nStaged - nDone), frame);
            if (frame) {
                benchmark::DoNotOptimize(frame->Piece(0).data());
                ++nFrames;
            }
        }
    }
    return nFrames;
}

// Arguments: body bytes per frame, bytes one read delivers.
static void BM_FrameReaderCut(benchmark::State& state)
{
    const size_t nBody = static_cast<size_t>(state.range(0));
    const size_t nRead = static_cast<size_t>(state.range(1));
    const size_t nFrames = std::max<size_t>(1, (8u << 20) / nBody);
    const std::vector<uint8_t> stream = Stream(nBody, nFrames);
    std::vector<uint8_t> staging(kStagingBytes);
    for (auto _ : state) {
        if (CutStream(stream, nRead, staging) != nFrames)
            state.SkipWithError("frames lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_FrameReaderCut)
    ->ArgNames({"body", "read"})
    ->Args({1 << 20, 256 << 10})
    ->Args({1 << 20, 64 << 10})
    ->Args({64 << 10, 256 << 10})
    ->Args({64 << 10, 64 << 10})
    ->Args({1 << 10, 64 << 10})
    ->Unit(benchmark::kMicrosecond);
