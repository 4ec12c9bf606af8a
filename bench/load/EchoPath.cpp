/*
 * Times round trips through a socat child process: one peer sends a frame of events, socat
 * forwards it, and a second peer sends back a short answer. Setup has to succeed before Start,
 * which gives each peer its own thread. The two loops share the stop flag and the atomic counters,
 * while only the client loop adds to m_samples, which has no lock here.
 */
#include "EchoPath.h"

#include "ChildCpus.h"
#include "RoundTripProbe.h"
#include "support/FreePort.h"
#include "testpeer/PeerMessages.h"

#include <cstring>

namespace {

constexpr int kSetupTimeoutMs = 5000;
constexpr int kConnectTryMs = 500;
constexpr int kAnswerWaitMs = 2000;
constexpr int kEchoWaitMs = 50;
// One round trip in this many is compared byte for byte on both sides, as the probe checks its own.
constexpr size_t kCheckEvery = 256;
constexpr size_t kEventsPerBatch = 4;
constexpr size_t kMostRoundTrips = 1 << 20;

// A missing frame matches nothing, not even another missing one.
bool SameFrame(const SharedFrame& a, const SharedFrame& b)
{
    return a && b && *a == *b;
}

// socat listens on the port only once it is there to take the connection; retried until then.
bool ConnectWithRetry(CTestPeer& peer, uint16_t nPort, CChildProcess& process)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSetupTimeoutMs);
    while (!peer.Connect("127.0.0.1", nPort, kConnectTryMs)) {
        // Checked only after a failed try, so there is at least one attempt, and an exited socat
        // ends the wait early.
        if (std::chrono::steady_clock::now() >= deadline || !process.IsRunning())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

CSocatEchoPath::~CSocatEchoPath()
{
    // The loops are joined while socat still runs, and before the thread members are destroyed,
    // since destroying a joinable std::thread ends the program.
    Stop();
    m_process.Stop();
}

bool CSocatEchoPath::Setup(const std::string& strSocat, size_t nBufferBytes, bool bPin, std::string& strError)
{
    // Both ends connect to socat: it takes the client on its first address, then listens on its
    // second for the answering peer, and forwards both ways between them. nodelay as the relay
    // sets it on its own connections, so that neither forwarder holds back a small frame.
    const uint16_t nClientPort = FindFreePort();
    uint16_t nEchoPort = FindFreePort();
    // The first port is not held open, so the second search may return the same one; up to eight
    // more searches look for a different port.
    for (int nTry = 0; nTry < 8 && nEchoPort == nClientPort; ++nTry)
        nEchoPort = FindFreePort();
    if (nClientPort == 0 || nEchoPort == 0 || nEchoPort == nClientPort) {
        strError = "no loopback ports for the echo path";
        return false;
    }
    const std::vector<std::string> argv = {
        strSocat,
        "-b",
        std::to_string(nBufferBytes),
        "TCP-LISTEN:" + std::to_string(nClientPort) + ",reuseaddr,bind=127.0.0.1,nodelay",
        "TCP-LISTEN:" + std::to_string(nEchoPort) + ",reuseaddr,bind=127.0.0.1,nodelay",
    };
    ChildOptions options;
    options.m_strStderrPath = "/dev/null";
    options.m_cpus = ChildCpuList(bPin);
    if (!m_process.Start(argv, options, strError))
        return false;
    m_pClient = std::make_unique<CTestPeer>();
    m_pEcho = std::make_unique<CTestPeer>();
    // The client has to connect first, because socat opens its second listener only after the
    // first has its connection; || keeps that order.
    if (!ConnectWithRetry(*m_pClient, nClientPort, m_process) || !ConnectWithRetry(*m_pEcho, nEchoPort, m_process)) {
        strError = "socat did not take both ends of the echo path";
        return false;
    }
    const char* szServer = CRoundTripProbe::kServerName;
    // Both frames are encoded once, each by the peer that sends it, so no encoding time falls into
    // the measured round trips.
    m_pEvents = m_pClient->EncodeFrame(MakeEvents(szServer, SampleEvents(kEventsPerBatch)));
    m_pAnswer = m_pEcho->EncodeFrame(MakeServerText(szServer, "ack"));
    if (!m_pEvents || !m_pAnswer) {
        strError = "the echo path's messages could not be encoded";
        return false;
    }
    // Room for 1,048,576 samples is taken up front, so push_back never reallocates between round
    // trips; ClientLoop also uses this capacity as its limit.
    m_samples.reserve(kMostRoundTrips);
    return true;
}

void CSocatEchoPath::Start()
{
    m_echoThread = std::thread([this] { EchoLoop(); });
    m_clientThread = std::thread([this] { ClientLoop(); });
}

void CSocatEchoPath::ClientLoop()
{
    using Clock = std::chrono::steady_clock;
    while (!m_bStop.load(std::memory_order_relaxed) && m_samples.size() < m_samples.capacity()) {
        const auto start = Clock::now();
        if (!m_pClient->SendFrame(m_pEvents))
            return;
        const SharedFrame answer = m_pClient->ReceiveFrame(kAnswerWaitMs);
        const auto end = Clock::now();
        if (!answer) {
            // Only a timeout lets the loop go on; another failure of the wait ends the thread.
            if (m_pClient->LastWait() != WaitResult::TimedOut)
                return;
            m_nTimedOut.fetch_add(1);
            continue;
        }
        m_samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        // The old count picks the trips to check: 0, 256, 512 and so on. The end time is already
        // taken, so the comparison is not part of the sample.
        if (m_nDone.fetch_add(1) % kCheckEvery == 0 && !SameFrame(answer, m_pAnswer))
            m_nBad.fetch_add(1);
    }
}

void CSocatEchoPath::EchoLoop()
{
    size_t nSeen = 0;
    while (!m_bStop.load(std::memory_order_relaxed)) {
        // The short wait lets the thread look at the stop flag again even when no frame comes.
        const SharedFrame events = m_pEcho->ReceiveFrame(kEchoWaitMs);
        if (!events) {
            if (m_pEcho->LastWait() != WaitResult::TimedOut)
                return;
            continue;
        }
        // The answer goes out before the comparison, which would otherwise lengthen the client's
        // measured time.
        if (!m_pEcho->SendFrame(m_pAnswer))
            return;
        if (nSeen++ % kCheckEvery == 0 && !SameFrame(events, m_pEvents))
            m_nBad.fetch_add(1);
    }
}

void CSocatEchoPath::WaitFor(size_t nRoundTrips, std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Timed-out trips do not raise m_nDone, and the client loop may end early, so the limit is
    // what guarantees a return.
    while (m_nDone.load() < nRoundTrips && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void CSocatEchoPath::Stop()
{
    m_bStop = true;
    // The client may still be waiting for an answer, so this join can take about kAnswerWaitMs.
    if (m_clientThread.joinable())
        m_clientThread.join();
    if (m_echoThread.joinable())
        m_echoThread.join();
}
