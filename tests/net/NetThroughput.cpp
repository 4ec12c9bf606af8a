// A quick throughput check of the network layer, not a test: one peer sends 1 MiB frames, the
// socket under test receives them and queues each frame, shared, to K reading peers, as the core
// does with a server's data for its viewers. Prints GB/s and the core thread's CPU per GB (the I/O
// threads' CPU is not in it).
//
//   net_throughput [viewers...]      default: 1 16
//   net_throughput --socat           the same stream through `socat -b 1048576`, for comparison
//   environment: NET_THROUGHPUT_MIB  MiB each viewer receives (default 4096)

#include "net/IoHub.h"
#include "net/ListenSocket.h"
#include "net/NetLimits.h"

#include <QCoreApplication>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Measures how fast frames of 1 MiB pass through a relay on loopback. In the fan-out run, the main
// thread turns the event loop and plays the core through CFanOut, while one thread per viewer and
// one for the sender use blocking sockets. Viewers are connected and reading before the clock and
// the sender start, so the whole transfer is timed. The socat run sends the same stream through an
// external process and reads it on the main thread. Both check samples of the received bytes
// against the known frame.
extern char** environ;

namespace {

constexpr size_t kFrameBody = 1u << 20;
using Clock = std::chrono::steady_clock;

// Counts user and system time of the calling thread only, so the two readings that are subtracted
// must be taken on the same thread.
double ThreadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Returns a connected, blocking socket that the caller closes, or -1. RunSocat relies on the -1 to
// try again while socat is still starting.
int ConnectTo(uint16_t nPort)
{
    int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(nPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(nFd);
        return -1;
    }
    int nOne = 1;
    // Without this, the short tail of a write could be held back until earlier data is
    // acknowledged, which would distort the timing.
    setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
    return nFd;
}

std::vector<uint8_t> FrameBytes()
{
    std::vector<uint8_t> frame(4 + kFrameBody);
    // For a body of 1048576 bytes (0x100000) the little-endian prefix is 0, 0, 16, 0.
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<uint8_t>(kFrameBody >> (8 * i));
    for (size_t i = 0; i < kFrameBody; ++i)
        frame[4 + i] = static_cast<uint8_t>(i * 13);
    return frame;
}

// The sends block, so the receivers set the pace. An error ends the sending silently; the
// receiving side then reports the early end.
void SendFrames(int nFd, size_t nFrames)
{
    std::vector<uint8_t> frame = FrameBytes();
    for (size_t i = 0; i < nFrames; ++i) {
        size_t nDone = 0;
        while (nDone < frame.size()) {
            ssize_t n = ::send(nFd, frame.data() + nDone, frame.size() - nDone, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            nDone += static_cast<size_t>(n);
        }
    }
}

// Reads until nBytes have arrived; checks the frame boundaries and a sample of the body bytes.
bool ReceiveBytes(int nFd, size_t nBytes)
{
    std::vector<uint8_t> expected = FrameBytes();
    std::vector<uint8_t> buffer(1u << 20);
    size_t nDone = 0;
    bool bIntact = true;
    while (nDone < nBytes) {
        ssize_t n = ::recv(nFd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            std::fprintf(stderr, "receiver: connection ended after %zu bytes (%s)\n", nDone,
                         n == 0 ? "end of stream" : std::strerror(errno));
            return false;
        }
        // Looks at every 4099th byte of each read, up to 256 in a full buffer, to keep checking
        // cheap beside receiving. The stride is no multiple of the body pattern's 256 bytes, so
        // the samples fall on different values. The stream position picks the expected byte: after
        // 1048580 bytes, one whole frame, the first byte must again equal expected[0].
        for (size_t i = 0; i < static_cast<size_t>(n); i += 4099)
            bIntact = bIntact && buffer[i] == expected[(nDone + i) % expected.size()];
        nDone += static_cast<size_t>(n);
    }
    return bIntact;
}

// The part of the core that matters here: the first connection is the sender, every frame it
// sends goes to all the others.
class CFanOut : public CRelayEvents {
public:
    // m_listener is built with m_hub, so m_hub has to stay declared before it.
    explicit CFanOut(const NetLimits& limits) : m_hub(*this, limits, limits.m_nIoThreads), m_listener(*this, m_hub) {}
    ~CFanOut() { m_links.clear(); }

    void OnAcceptReady() override
    {
        // The key advances on each attempt, even when Accept returns nothing, so no key is used
        // twice in a run.
        if (auto pLink = m_listener.Accept(++m_nNextKey))
            m_links[m_nNextKey] = std::move(pLink);
    }
    void OnMessage(ConnectionKey nKey, const SharedFrame& frame, const CPacket&) override
    {
        CIoHub::CBatch batch(m_hub);
        for (auto& [nTo, pLink] : m_links) {
            // The sender gets nothing back. The others are handed the same shared frame, so one
            // frame serves them all.
            if (nTo == nKey)
                continue;
            pLink->SendFrame(frame);
            // Read right after queueing, and kept as the largest amount seen on a single link, not
            // the sum over the viewers.
            m_nMaxQueued = std::max(m_nMaxQueued, static_cast<CIoLink*>(pLink.get())->QueuedBytes());
        }
    }
    void OnClosed(ConnectionKey nKey, const char* pszReason) override
    {
        if (pszReason)
            std::fprintf(stderr, "connection %llu ended: %s\n", static_cast<unsigned long long>(nKey), pszReason);
        m_links.erase(nKey);
    }
    void OnTimer(TimerId) override {}

    CIoHub m_hub;
    CListenSocket m_listener;
    std::map<ConnectionKey, std::unique_ptr<CPeerLink>> m_links;
    ConnectionKey m_nNextKey = 0;
    size_t m_nMaxQueued = 0;
};

// Has no deadline: it waits until done() holds. The tick matters because nFinished is changed by
// other threads, which does not wake this loop.
void SpinUntil(const std::function<bool()>& done)
{
    QTimer tick;
    tick.start(5);
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void RunFanOut(int nViewers, size_t nFrames)
{
    NetLimits limits;
    // Nobody logs in here, so the login frame limit is raised to 2 MiB, above the body of 1 MiB
    // plus its prefix.
    limits.m_nLoginMaxFrameBytes = 2 * kFrameBody;
    CFanOut relay(limits);
    std::string strError;
    if (!relay.m_listener.Listen(0, strError)) {
        std::fprintf(stderr, "listen: %s\n", strError.c_str());
        return;
    }
    uint16_t nPort = relay.m_listener.Port();
    int nSender = ConnectTo(nPort);
    // The sender's link has to exist before a viewer connects, so that it takes the first place.
    SpinUntil([&] { return relay.m_links.size() == 1; });
    std::vector<int> viewers;
    for (int i = 0; i < nViewers; ++i) {
        viewers.push_back(ConnectTo(nPort));
        // After viewer i there are i + 2 links: the sender and i + 1 viewers. Waiting each time
        // makes sure that the first frame already goes to every viewer.
        SpinUntil([&] { return relay.m_links.size() == static_cast<size_t>(i + 2); });
    }

    // What each viewer receives, prefixes included: 4096 frames make 4294983680 bytes.
    const size_t nBytes = nFrames * (4 + kFrameBody);
    std::atomic<int> nFinished{0};
    std::atomic<bool> bIntact{true};
    std::vector<std::thread> threads;
    for (int nFd : viewers)
        threads.emplace_back([&, nFd] {
            if (!ReceiveBytes(nFd, nBytes))
                bIntact = false;
            ++nFinished;
        });
    double fCpuStart = ThreadCpuSeconds();
    auto start = Clock::now();
    threads.emplace_back([&] { SendFrames(nSender, nFrames); });
    // A lost link ends the wait too; otherwise a viewer that can no longer get its data would keep
    // it going.
    SpinUntil([&] { return nFinished.load() == nViewers || relay.m_links.size() < viewers.size() + 1; });
    double fSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    double fCpu = ThreadCpuSeconds() - fCpuStart;

    // Shutting down first wakes threads blocked in recv or send, so the joins return. The
    // descriptors are closed only after the joins, so no thread is left using a number that could
    // be reused.
    for (int nFd : viewers)
        ::shutdown(nFd, SHUT_RDWR);
    ::shutdown(nSender, SHUT_RDWR);
    for (std::thread& thread : threads)
        thread.join();
    for (int nFd : viewers)
        ::close(nFd);
    ::close(nSender);

    // Summed over the viewers: 4096 frames to 16 of them are about 68.7 GB, though the relay
    // received only about 4.3 GB.
    double fDeliveredGB = static_cast<double>(nBytes) * nViewers / 1e9;
    std::printf("fan-out to %2d: %6.2f GB/s per viewer, %6.2f GB/s delivered, relay CPU %.3f s per GB delivered"
                " (%.0f%% of one core), largest queue %.1f MiB%s\n",
                nViewers, nBytes / 1e9 / fSeconds, fDeliveredGB / fSeconds, fCpu / fDeliveredGB, 100 * fCpu / fSeconds,
                relay.m_nMaxQueued / 1048576.0, bIntact ? "" : ", DATA CORRUPT");
}

void RunSocat(size_t nFrames)
{
    // A sink listening on a free port; socat forwards from its own port to it.
    int nSinkListen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof address;
    ::bind(nSinkListen, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(nSinkListen, 1);
    ::getsockname(nSinkListen, reinterpret_cast<sockaddr*>(&address), &nLength);
    // The sink was bound to port 0, so its real port is known only from getsockname.
    uint16_t nSinkPort = ntohs(address.sin_port);
    uint16_t nSocatPort = static_cast<uint16_t>(nSinkPort + 1);

    std::string strListen = "TCP-LISTEN:" + std::to_string(nSocatPort) + ",bind=127.0.0.1,reuseaddr";
    std::string strTarget = "TCP:127.0.0.1:" + std::to_string(nSinkPort);
    const char* argv[] = {"socat", "-b", "1048576", strListen.c_str(), strTarget.c_str(), nullptr};
    pid_t nPid = 0;
    if (posix_spawnp(&nPid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        std::fprintf(stderr, "socat could not be started\n");
        return;
    }
    int nSender = -1;
    // Gives socat up to about five seconds (500 tries, 10 ms apart) to open its port.
    for (int i = 0; i < 500 && nSender < 0; ++i) {
        nSender = ConnectTo(nSocatPort);
        if (nSender < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Has to follow the connect above: socat dials its target only once a client has connected to
    // it.
    int nSink = ::accept(nSinkListen, nullptr, nullptr);
    const size_t nBytes = nFrames * (4 + kFrameBody);
    auto start = Clock::now();
    // Sending needs its own thread: if one thread did both, it would block in send once the
    // buffers filled, with nobody reading.
    std::thread sender([&] { SendFrames(nSender, nFrames); });
    bool bIntact = ReceiveBytes(nSink, nBytes);
    double fSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    sender.join();
    ::close(nSender);
    ::close(nSink);
    ::close(nSinkListen);
    // The child is collected with waitpid after the signal. If socat has already ended by itself,
    // its process id stays reserved until then, so the signal cannot hit another process.
    int nStatus = 0;
    ::kill(nPid, SIGTERM);
    ::waitpid(nPid, &nStatus, 0);
    std::printf("socat -b 1048576: %6.2f GB/s%s\n", nBytes / 1e9 / fSeconds, bIntact ? "" : ", DATA CORRUPT");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const char* pszMiB = std::getenv("NET_THROUGHPUT_MIB");
    // Frames carry 1 MiB each, so the number of MiB serves directly as the number of frames.
    size_t nFrames = pszMiB ? std::strtoull(pszMiB, nullptr, 10) : 4096;
    std::vector<int> counts;
    bool bSocat = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--socat") == 0)
            bSocat = true;
        else
            counts.push_back(std::atoi(argv[i]));
    }
    // The socat run replaces the fan-out runs; viewer counts given along with it are ignored.
    if (bSocat) {
        RunSocat(nFrames);
        return 0;
    }
    if (counts.empty())
        counts = {1, 16};
    for (int nViewers : counts)
        RunFanOut(nViewers, nFrames);
    return 0;
}
