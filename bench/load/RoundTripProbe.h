#pragma once
// Round trips through the relay: a viewer sends a PK_EVENTS batch to its server, the server answers
// with a PK_SERVER_TEXT to its viewers, and the viewer times the pair. One message is in flight at
// a time, so each round trip is a real latency, not a queue depth. Both frames are encoded once.

#include "testpeer/TestPeer.h"
#include "wire/Packet.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class CRoundTripProbe {
public:
    CRoundTripProbe() = default;
    ~CRoundTripProbe();
    CRoundTripProbe(const CRoundTripProbe&) = delete;
    CRoundTripProbe& operator=(const CRoundTripProbe&) = delete;

    bool Setup(uint16_t nPort, const std::string& strPassword, std::string& strError)
    {
        return Setup(nPort, nPort, strPassword, strError);
    }
    // The server on one port and the viewer on another (two nodes of a cluster), the names with a
    // suffix (one probe after another in a cluster, whose names go back only once a node hears of
    // the departure).
    bool Setup(uint16_t nServerPort, uint16_t nViewerPort, const std::string& strPassword, std::string& strError,
               const std::string& strSuffix = {});
    void Start();
    // Waits until nRoundTrips are done or the time is up, whichever comes first.
    void WaitFor(size_t nRoundTrips, std::chrono::milliseconds limit) const;
    void Stop();

    // Round-trip times in microseconds, in the order measured.
    const std::vector<double>& Samples() const { return m_samples; }
    size_t Count() const { return m_nDone.load(); }
    uint64_t Bad() const { return m_nBad.load(); }
    uint64_t TimedOut() const { return m_nTimedOut.load(); }

    static constexpr const char* kServerName = "probe";
    static constexpr const char* kViewerName = "probe-viewer";

private:
    void ViewerLoop();
    void ServerLoop();

    std::string m_strServer = kServerName;
    std::unique_ptr<CTestPeer> m_pServer;
    std::unique_ptr<CTestPeer> m_pViewer;
    SharedFrame m_pEvents;
    SharedFrame m_pAnswer;
    std::vector<PacketEvent> m_sentEvents;

    std::vector<double> m_samples; // written by the viewer thread only, read after Stop
    std::atomic<size_t> m_nDone{0};
    std::atomic<uint64_t> m_nBad{0};
    std::atomic<uint64_t> m_nTimedOut{0};
    std::atomic<bool> m_bStop{false};
    std::thread m_viewerThread;
    std::thread m_serverThread;
};
