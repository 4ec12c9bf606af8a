// Pairs of a server and a viewer that never reads: every server sends 1 MiB frames of screen data
// until its viewer has been ended (or its frames run out), while the relay's resident memory is
// sampled. Prints the memory before, at the peak and a while after the viewers are gone.
//
//   vexa-queue-memory RELAYD [PAIRS [FRAMES [EXTRA RELAY ARGUMENTS...]]]

#include "PeerSetup.h"
#include "RelayProcess.h"

#include "testpeer/PeerMessages.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

double MiB(uint64_t nBytes)
{
    return static_cast<double>(nBytes) / (1024.0 * 1024.0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s RELAYD [PAIRS [FRAMES [ARGS...]]]\n", argv[0]);
        return 2;
    }
    const int nPairs = argc > 2 ? std::atoi(argv[2]) : 16;
    const int nFrames = argc > 3 ? std::atoi(argv[3]) : 160;
    RelaySetup setup;
    setup.m_strProgram = argv[1];
    setup.m_bPin = false;
    for (int i = 4; i < argc; ++i)
        setup.m_extraArgs.push_back(argv[i]);
    CRelayProcess relay;
    std::string strError;
    if (!relay.Start(setup, strError)) {
        std::fprintf(stderr, "relay: %s\n", strError.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<CTestPeer>> servers;
    std::vector<std::unique_ptr<CTestPeer>> viewers;
    for (int i = 0; i < nPairs; ++i) {
        const std::string strServer = "S" + std::to_string(i);
        servers.push_back(ConnectServer(relay.Port(), strServer, relay.Password(), strError));
        if (servers.back())
            viewers.push_back(
                ConnectViewer(relay.Port(), "V" + std::to_string(i), strServer, relay.Password(), strError));
        if (!servers.back() || !viewers.back() || !AwaitJoins(*servers.back(), 1, strError)) {
            std::fprintf(stderr, "pair %d: %s\n", i, strError.c_str());
            return 1;
        }
    }
    const uint64_t nBefore = relay.Sample().value_or(ProcSample{}).m_nRssBytes;

    std::atomic<bool> bSending{true};
    uint64_t nPeak = nBefore;
    std::thread sampler([&] {
        while (bSending) {
            nPeak = std::max(nPeak, relay.Sample().value_or(ProcSample{}).m_nRssBytes);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::thread> senders;
    for (int i = 0; i < nPairs; ++i) {
        senders.emplace_back([&, i] {
            CTestPeer& server = *servers[static_cast<size_t>(i)];
            const SharedFrame frame = server.EncodeFrame(
                MakeServerData("S" + std::to_string(i), PatternBytes(1u << 20, static_cast<uint8_t>(i))));
            for (int n = 0; n < nFrames && server.SendFrame(frame); ++n) {}
        });
    }
    for (std::thread& sender : senders)
        sender.join();
    // The viewers are ended by now or hold what they were sent; they go either way.
    viewers.clear();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    bSending = false;
    sampler.join();
    const ProcSample after = relay.Sample().value_or(ProcSample{});
    std::printf("pairs %d, frames %d of 1 MiB each: resident before %.1f MiB, peak %.1f MiB (VmHWM %.1f MiB), "
                "3 s after the viewers went %.1f MiB; viewers ended for the total bound: %zu, for their own "
                "queue: %zu\n",
                nPairs, nFrames, MiB(nBefore), MiB(nPeak), MiB(after.m_nHwmBytes), MiB(after.m_nRssBytes),
                relay.CountLogLines("): output queues of all peers over limit"),
                relay.CountLogLines("): output queue over limit"));
    relay.Stop();
    return 0;
}
