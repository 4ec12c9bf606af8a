// Decoding and encoding a 1 MiB PK_SERVER_DATA, the message a server streams to its viewers.

#include "wire/Codec.h"

#include <benchmark/benchmark.h>

static constexpr uint32_t kDataBytes = 1u << 20;

static CPacket ServerData()
{
    CPacket packet;
    packet.m_nKind = PK_SERVER_DATA;
    packet.m_dwA = 1;
    packet.m_dwB = 2;
    packet.m_dwC = 3;
    packet.m_dwD = 4;
    packet.m_dwFlag = 0;
    packet.m_dwExtra = 5;
    packet.m_data.resize(kDataBytes);
    for (size_t i = 0; i < packet.m_data.size(); ++i)
        packet.m_data[i] = static_cast<uint8_t>(i * 31);
    packet.m_nDataLen = kDataBytes;
    packet.m_strServer = "server-A";
    packet.m_strInfo = "frame 1";
    packet.m_strTail = "tail";
    return packet;
}

static void SetBytes(benchmark::State& state, size_t nBytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(nBytes));
}

static void BM_DecodeFrameServerData(benchmark::State& state)
{
    const SharedFrame frame = EncodeFrame(ServerData());
    for (auto _ : state) {
        CPacket packet;
        DecodeFrame(frame, packet);
        benchmark::DoNotOptimize(packet.m_data.data());
    }
    SetBytes(state, frame->size());
}
BENCHMARK(BM_DecodeFrameServerData);

// What forwarding costs without the shortcut: a full encode and encipher of the decoded record.
static void BM_EncodeFrameServerData(benchmark::State& state)
{
    const CPacket packet = ServerData();
    size_t nBytes = 0;
    for (auto _ : state) {
        const SharedFrame frame = EncodeFrame(packet);
        nBytes = frame->size();
        benchmark::DoNotOptimize(frame->First().data());
    }
    SetBytes(state, nBytes);
}
BENCHMARK(BM_EncodeFrameServerData);

// Receive and forward without the shortcut.
static void BM_DecodeEncodeServerData(benchmark::State& state)
{
    const SharedFrame frame = EncodeFrame(ServerData());
    for (auto _ : state) {
        CPacket packet;
        DecodeFrame(frame, packet);
        packet.m_sourceFrame.reset();
        const SharedFrame out = EncodeFrame(packet);
        benchmark::DoNotOptimize(out->First().data());
    }
    SetBytes(state, frame->size());
}
BENCHMARK(BM_DecodeEncodeServerData);

// Receive and forward with the shortcut: the canonical frame goes out as it came.
static void BM_DecodeEncodeServerDataSourceFrame(benchmark::State& state)
{
    const SharedFrame frame = EncodeFrame(ServerData());
    for (auto _ : state) {
        CPacket packet;
        DecodeFrame(frame, packet);
        const SharedFrame out = EncodeFrame(packet);
        benchmark::DoNotOptimize(out->First().data());
    }
    SetBytes(state, frame->size());
}
BENCHMARK(BM_DecodeEncodeServerDataSourceFrame);
