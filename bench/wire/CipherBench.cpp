// The kept key stream against RC4 restarted from the key, as every message needs it.

#include "wire/Cipher.h"

#include <benchmark/benchmark.h>
#include <nettle/arcfour.h>
#include <nettle/md5.h>
#include <vector>

static std::vector<uint8_t> Message(size_t nBytes)
{
    std::vector<uint8_t> bytes(nBytes);
    for (size_t i = 0; i < nBytes; ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    return bytes;
}

// In place, from the first byte of the kept stream (the stream is grown before timing starts).
static void BM_KeyStreamXor(benchmark::State& state)
{
    const size_t nBytes = static_cast<size_t>(state.range(0));
    CCipher cipher("VexaRelayKey");
    std::vector<uint8_t> message = Message(nBytes);
    cipher.Apply(message);
    for (auto _ : state) {
        cipher.Apply(message);
        benchmark::DoNotOptimize(message.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(nBytes));
}
BENCHMARK(BM_KeyStreamXor)->Arg(64 << 10)->Arg(1 << 20);

// Plain nettle RC4, keyed afresh for each message as every message starts from the key.
static void BM_PlainRc4(benchmark::State& state)
{
    const size_t nBytes = static_cast<size_t>(state.range(0));
    uint8_t key[MD5_DIGEST_SIZE];
    md5_ctx hash;
    md5_init(&hash);
    md5_update(&hash, 12, reinterpret_cast<const uint8_t*>("VexaRelayKey"));
    md5_digest(&hash, sizeof key, key);
    std::vector<uint8_t> message = Message(nBytes);
    for (auto _ : state) {
        arcfour_ctx rc4;
        arcfour_set_key(&rc4, sizeof key, key);
        arcfour_crypt(&rc4, message.size(), message.data(), message.data());
        benchmark::DoNotOptimize(message.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(nBytes));
}
BENCHMARK(BM_PlainRc4)->Arg(64 << 10)->Arg(1 << 20);
