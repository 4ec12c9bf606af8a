// vexa-soak: many short peer lives against a running relay, to show that nothing accumulates.
// Each cycle connects, reads the greeting, logs in (servers and viewers in turn, random names),
// sends a few messages and closes, every second cycle with a reset instead of an orderly close.
// The relay's descriptor count and resident memory are sampled at the start, the middle and the
// end; they must not grow.

#include "testpeer/PeerMessages.h"
#include "testpeer/TestPeer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct SoakOptions {
    uint16_t m_nPort = 0;
    pid_t m_nPid = 0;
    std::string m_strPassword;
    int m_nCycles = 20000;
    int m_nWorkers = 4;
};

struct Sample {
    const char* pszWhen;
    int nCycles;
    size_t nDescriptors;
    size_t nRssKiB;
};

size_t Descriptors(pid_t nPid)
{
    std::error_code error;
    size_t nCount = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(nPid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++nCount;
    return nCount;
}

size_t RssKiB(pid_t nPid)
{
    std::ifstream in("/proc/" + std::to_string(nPid) + "/status");
    std::string strLine;
    while (std::getline(in, strLine)) {
        if (strLine.rfind("VmRSS:", 0) == 0)
            return std::stoull(strLine.substr(6));
    }
    return 0;
}

// A reset instead of a FIN: the relay's read fails with ECONNRESET, whatever it still had to send.
void Abort(CTestPeer& peer)
{
    linger abortive{1, 0};
    setsockopt(peer.Fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    peer.Close();
}

// One peer's life; false when the relay did not answer as it should.
bool Cycle(const SoakOptions& options, int nCycle, std::mt19937_64& random)
{
    constexpr int kWaitMs = 5000;
    const bool bServer = nCycle % 2 == 0;
    const std::string strName = (bServer ? "s" : "v") + std::to_string(random());
    auto pPeer =
        ConnectAndLogin("127.0.0.1", options.m_nPort, strName, bServer ? 0 : 1, options.m_strPassword, kWaitMs);
    if (!pPeer)
        return false;
    bool bOk = true;
    if (bServer) {
        const std::vector<uint8_t> data = PatternBytes(200, static_cast<uint32_t>(nCycle));
        bOk = pPeer->Send(MakeServerText(strName, "soak")) && pPeer->Send(MakeServerData(strName, data));
    } else {
        bOk = pPeer->ReceiveKind(PK_SERVER_LIST, kWaitMs).has_value() &&
              pPeer->Send(MakeEvents("nobody", SampleEvents(3))) && pPeer->Send(MakeEvents("nobody", SampleEvents(1)));
    }
    // Every second server and every second viewer leaves abruptly.
    if ((nCycle / 2) % 2 == 0)
        Abort(*pPeer);
    else
        pPeer->Close();
    return bOk;
}

int Usage(const char* pszProgram)
{
    std::fprintf(stderr,
                 "Usage: %s --port N --pid PID --password-file FILE [--cycles N] [--workers N]\n"
                 "Runs the cycles against the relay listening on 127.0.0.1:N whose process is PID.\n",
                 pszProgram);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    SoakOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string strName = argv[i];
        const std::string strValue = argv[i + 1];
        if (strName == "--port")
            options.m_nPort = static_cast<uint16_t>(std::stoul(strValue));
        else if (strName == "--pid")
            options.m_nPid = static_cast<pid_t>(std::stol(strValue));
        else if (strName == "--cycles")
            options.m_nCycles = std::stoi(strValue);
        else if (strName == "--workers")
            options.m_nWorkers = std::stoi(strValue);
        else if (strName == "--password-file") {
            std::ifstream in(strValue);
            std::getline(in, options.m_strPassword);
        } else
            return Usage(argv[0]);
    }
    if (options.m_nPort == 0 || options.m_nPid <= 0 || options.m_nCycles <= 0 || options.m_nWorkers <= 0)
        return Usage(argv[0]);

    std::vector<Sample> samples;
    auto sample = [&](const char* pszWhen, int nCycles) {
        samples.push_back({pszWhen, nCycles, Descriptors(options.m_nPid), RssKiB(options.m_nPid)});
    };
    sample("start", 0);

    std::atomic<int> nNext{0};
    std::atomic<int> nDone{0};
    std::atomic<int> nFailed{0};
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    for (int w = 0; w < options.m_nWorkers; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937_64 random(std::random_device{}() + static_cast<uint64_t>(w));
            for (int nCycle; (nCycle = nNext++) < options.m_nCycles;) {
                if (!Cycle(options, nCycle, random))
                    ++nFailed;
                ++nDone;
            }
        });
    }
    bool bMiddle = false;
    while (nDone < options.m_nCycles) {
        if (!bMiddle && nDone >= options.m_nCycles / 2) {
            sample("middle", nDone);
            bMiddle = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& worker : workers)
        worker.join();
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!bMiddle)
        sample("middle", nDone);
    // The relay handles the last closes on its own time.
    for (int i = 0; i < 200 && Descriptors(options.m_nPid) > samples.front().nDescriptors; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sample("end", nDone);

    std::printf("%d cycles with %d workers in %.1f s (%.0f per second), %d failed\n", options.m_nCycles,
                options.m_nWorkers, dSeconds, options.m_nCycles / dSeconds, nFailed.load());
    std::printf("%-8s %8s %12s %10s\n", "sample", "cycles", "descriptors", "RSS KiB");
    for (const Sample& s : samples)
        std::printf("%-8s %8d %12zu %10zu\n", s.pszWhen, s.nCycles, s.nDescriptors, s.nRssKiB);

    // Flat: the same descriptors as at the start, and no growth from the middle to the end beyond
    // what the allocator keeps as slack (1 MiB).
    const bool bDescriptorsFlat = samples.back().nDescriptors == samples.front().nDescriptors;
    const bool bRssFlat = samples.back().nRssKiB <= samples[1].nRssKiB + 1024;
    std::printf("descriptors %s, RSS %s\n", bDescriptorsFlat ? "flat" : "GREW", bRssFlat ? "flat" : "GREW");
    return nFailed == 0 && bDescriptorsFlat && bRssFlat ? 0 : 1;
}
