#pragma once
// The idle round trip's yardstick: the round-trip probe's two frames (a 4-event PK_EVENTS out, a
// PK_SERVER_TEXT back) between a client and a peer that answers each frame, both through one socat
// forwarder, one frame in flight at a time. The path a round trip through the relay takes (viewer
// to relay to server and back) is the same: two passes through a forwarding process, the same
// frame sizes, the same test peers at both ends.

#include "ProcStats.h"
#include "support/ChildProcess.h"
#include "testpeer/TestPeer.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class CSocatEchoPath {
public:
    CSocatEchoPath() = default;
    ~CSocatEchoPath();
    CSocatEchoPath(const CSocatEchoPath&) = delete;
    CSocatEchoPath& operator=(const CSocatEchoPath&) = delete;

    // Starts socat (on the children's CPUs when bPin) and connects the client and the answering
    // peer through it.
    bool Setup(const std::string& strSocat, size_t nBufferBytes, bool bPin, std::string& strError);
    void Start();
    // Waits until nRoundTrips are done or the time is up, whichever comes first.
    void WaitFor(size_t nRoundTrips, std::chrono::milliseconds limit) const;
    void Stop();

    // Round-trip times in microseconds, in the order measured; read after Stop.
    const std::vector<double>& Samples() const { return m_samples; }
    size_t Count() const { return m_nDone.load(); }
    uint64_t Bad() const { return m_nBad.load(); }
    uint64_t TimedOut() const { return m_nTimedOut.load(); }
    std::optional<ProcSample> Sample() const { return ReadProcSample(m_process.Pid()); }

private:
    void ClientLoop();
    void EchoLoop();

    CChildProcess m_process;
    std::unique_ptr<CTestPeer> m_pClient;
    std::unique_ptr<CTestPeer> m_pEcho;
    SharedFrame m_pEvents;
    SharedFrame m_pAnswer;
    size_t m_nMaxRoundTrips = 0;

    std::vector<double> m_samples; // written by the client thread only, read after Stop
    std::atomic<size_t> m_nDone{0};
    std::atomic<uint64_t> m_nBad{0};
    std::atomic<uint64_t> m_nTimedOut{0};
    std::atomic<bool> m_bStop{false};
    std::thread m_clientThread;
    std::thread m_echoThread;
};
