#pragma once
// One server sending the same PK_SERVER_DATA frame, as fast as the relay takes it or at a given
// rate, to every viewer attached to it. Each viewer reads raw frames on its own thread and checks a sample of them
// against what was sent; one viewer can be told to stop reading.

#include "DeliveryCheck.h"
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

struct FanOutShape {
    size_t m_nViewers = 1;
    size_t m_nDataBytes = 1024;
    bool m_bStallOne = false; // viewer 0 stops reading at StallNow
    std::string m_strServer = "bench";
    std::string m_strViewerPrefix = "v"; // viewers are named prefix100, prefix101, ...
    double m_dBytesPerSecond = 0;        // the server's pace in frame bytes; 0: flat out
};

// Counters at one moment, for the difference over a measured window.
struct FanOutSnapshot {
    std::chrono::steady_clock::time_point m_at;
    uint64_t m_nSentFrames = 0;
    std::vector<uint64_t> m_viewerFrames;
    std::vector<uint64_t> m_viewerBytes;
};

struct FanOutChecks {
    uint64_t m_nCompared = 0; // frames compared byte for byte with the frame sent
    uint64_t m_nDecoded = 0;  // frames decoded and their fields and data compared
    uint64_t m_nBad = 0;      // frames that differed
    uint64_t m_nLost = 0;     // frames sent that a reading viewer had not received after the drain
    size_t m_nClosed = 0;     // viewers whose connection the relay ended
    bool m_bSendFailed = false;
};

class CFanOut {
public:
    CFanOut() = default;
    ~CFanOut();
    CFanOut(const CFanOut&) = delete;
    CFanOut& operator=(const CFanOut&) = delete;

    // Connects the server and the viewers and waits until every viewer is attached.
    bool Setup(uint16_t nPort, const std::string& strPassword, const FanOutShape& shape, std::string& strError);
    void Start();
    void StallNow() { m_bStalled = true; }
    FanOutSnapshot Snapshot() const;
    // Stops the sender only (Stop does it too).
    void StopSending();
    // Stops the sender, lets the reading viewers take what is still on its way (at most
    // nDrainMs), then stops them.
    void Stop(int nDrainMs);

    FanOutChecks Checks() const;
    size_t FrameBytes() const { return m_check.Sent() ? m_check.Sent()->size() : 0; }
    const FanOutShape& Shape() const { return m_shape; }

private:
    struct Viewer {
        std::unique_ptr<CTestPeer> m_pPeer;
        std::string m_strName;
        DeliveryCounters m_counters;
        std::atomic<bool> m_bClosed{false};
        std::thread m_thread;
    };

    void SendLoop();
    void ReadLoop(size_t nIndex);
    bool IsStalledViewer(size_t nIndex) const { return m_shape.m_bStallOne && nIndex == 0; }

    FanOutShape m_shape;
    std::unique_ptr<CTestPeer> m_pServer;
    std::vector<std::unique_ptr<Viewer>> m_viewers;
    CDeliveryCheck m_check;

    std::thread m_sender;
    std::atomic<uint64_t> m_nSent{0};
    std::atomic<bool> m_bStopSender{false};
    std::atomic<bool> m_bSendFailed{false};
    std::atomic<bool> m_bStalled{false};
    std::atomic<uint64_t> m_nFinalSent{0};
    std::atomic<bool> m_bDraining{false};
    std::atomic<bool> m_bStopReaders{false};
};
