// node_link_throughput: what one node link carries. Two hubs in this process, "alpha" and
// "beta", linked on loopback; alpha sends one shared frame (64 KiB unless told) to beta over and
// over, keeping a window of messages in flight: each message beta takes lets alpha send one more,
// so nothing spins while the link is busy. Prints GB/s of peer frames delivered and the process's
// CPU seconds per GB (both ends' link threads and the one core thread they share), with the CPUs
// the process may use.
//
//   node_link_throughput [--seconds S] [--frame-bytes N] [--window N] [--rounds N]

#include "net/NodeLinkHub.h"

#include <QCoreApplication>
#include <QTimer>

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Options {
    double m_nSeconds = 3;
    size_t m_nFrameBytes = 64 * 1024;
    int m_nWindow = 256;
    int m_nRounds = 3;
};

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int UsableCpus()
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
}

class CReceiver : public CNodeLinkEvents {
public:
    void OnNodeMessage(const std::string&, const NodeMessage& message) override
    {
        ++m_nMessages;
        m_nBytes += message.m_frame ? message.m_frame->size() : 0;
        if (m_onMessage)
            m_onMessage();
    }
    void OnNodeLinkUp(const std::string&) override { m_bUp = true; }
    void OnNodeLinkDown(const std::string&, const char* pszReason) override
    {
        std::fprintf(stderr, "link down: %s\n", pszReason);
        m_bUp = false;
    }
    uint64_t m_nMessages = 0;
    uint64_t m_nBytes = 0;
    bool m_bUp = false;
    std::function<void()> m_onMessage;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string strName = argv[i];
        const char* pszValue = argv[i + 1];
        if (strName == "--seconds")
            options.m_nSeconds = std::atof(pszValue);
        else if (strName == "--frame-bytes")
            options.m_nFrameBytes = static_cast<size_t>(std::atoll(pszValue));
        else if (strName == "--window")
            options.m_nWindow = std::atoi(pszValue);
        else if (strName == "--rounds")
            options.m_nRounds = std::atoi(pszValue);
        else
            return false;
    }
    return (argc % 2) == 1 && options.m_nSeconds > 0 && options.m_nFrameBytes >= 4 && options.m_nWindow > 0;
}

NodeLinkSettings SettingsFor(const std::string& strName)
{
    NodeLinkSettings settings;
    settings.m_strNodeName = strName;
    settings.m_secret = {'b', 'e', 'n', 'c', 'h'};
    settings.m_strListen = "127.0.0.1:0";
    return settings;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // As the daemon does at start-up: freed frames stay in the heap instead of being mapped and
    // faulted in again for every frame.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--seconds S] [--frame-bytes N] [--window N] [--rounds N]\n", argv[0]);
        return 2;
    }
    CReceiver alphaEvents;
    CReceiver betaEvents;
    CNodeLinkHub alpha(alphaEvents, SettingsFor("alpha"));
    CNodeLinkHub beta(betaEvents, SettingsFor("beta"));
    std::string strError;
    if (!alpha.Start(strError) || !beta.Start(strError)) {
        std::fprintf(stderr, "%s\n", strError.c_str());
        return 1;
    }
    alpha.SetNodeAddress("beta", beta.ListenAddress());
    beta.SetNodeAddress("alpha", alpha.ListenAddress());
    while (!alphaEvents.m_bUp || !betaEvents.m_bUp)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);

    auto frame = std::make_shared<Frame>(options.m_nFrameBytes, 0x5A);
    const uint32_t nBody = static_cast<uint32_t>(options.m_nFrameBytes - 4);
    std::memcpy(frame->First().data(), &nBody, 4);
    NodeMessage message;
    message.m_header = {1, 2, 3, 4, 5, 6, 7, 8}; // about what the core's routing header costs
    message.m_frame = frame;
    uint64_t nRefused = 0;
    betaEvents.m_onMessage = [&] {
        if (!alpha.Send("beta", message))
            ++nRefused;
    };

    std::printf("node link, %zu-byte frames, window %d, CPUs usable: %d\n", options.m_nFrameBytes, options.m_nWindow,
                UsableCpus());
    for (int i = 0; i < options.m_nWindow; ++i)
        alpha.Send("beta", message);
    for (int nRound = 0; nRound < options.m_nRounds; ++nRound) {
        const uint64_t nBytesBefore = betaEvents.m_nBytes;
        const double nCpuBefore = CpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        QTimer::singleShot(static_cast<int>(options.m_nSeconds * 1000), &app, [&app] { app.exit(0); });
        app.exec();
        const double nElapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double nGb = static_cast<double>(betaEvents.m_nBytes - nBytesBefore) / 1e9;
        const double nCpu = CpuSeconds() - nCpuBefore;
        std::printf("round %d: %.2f GB/s, %.3f CPU-s per GB (process), %.2f CPUs busy\n", nRound + 1, nGb / nElapsed,
                    nGb > 0 ? nCpu / nGb : 0.0, nCpu / nElapsed);
    }
    const NodeLinkHubFigures figures = alpha.Figures();
    if (!figures.m_links.empty())
        std::printf("alpha to beta: %llu messages, %llu bytes out, %llu refused by the queue bound\n",
                    static_cast<unsigned long long>(figures.m_links[0].m_nMessagesOut),
                    static_cast<unsigned long long>(figures.m_links[0].m_nBytesOut),
                    static_cast<unsigned long long>(nRefused));
    return 0;
}
