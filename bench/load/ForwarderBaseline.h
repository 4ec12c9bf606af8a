#pragma once
// The yardstick: socat as a plain TCP byte forwarder between one sender and one receiver, carrying
// the same frames as the relay's fan-out. The receiver is a test peer that reads raw frames exactly
// as a viewer of the relay does; the sender writes the pre-encoded frame as a server does.

#include "DeliveryCheck.h"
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

struct ForwarderSnapshot {
    std::chrono::steady_clock::time_point m_at;
    uint64_t m_nFrames = 0;
    uint64_t m_nBytes = 0;
};

class CForwarderBaseline {
public:
    CForwarderBaseline() = default;
    ~CForwarderBaseline();
    CForwarderBaseline(const CForwarderBaseline&) = delete;
    CForwarderBaseline& operator=(const CForwarderBaseline&) = delete;

    // Starts socat with a transfer buffer of nBufferBytes and connects both ends through it; socat
    // runs on the children's CPU (ChildCpus) when bPin, anywhere otherwise.
    bool Setup(const std::string& strSocat, size_t nBufferBytes, size_t nDataBytes, std::string& strError,
               bool bPin = true);
    // The sender's pace in frame bytes per second, set before Start; 0 (the default): flat out.
    void SetPace(double dBytesPerSecond) { m_dBytesPerSecond = dBytesPerSecond; }
    void Start();
    ForwarderSnapshot Snapshot() const;
    void Stop(int nDrainMs);

    std::optional<ProcSample> Sample() const { return ReadProcSample(m_process.Pid()); }
    uint64_t Bad() const { return m_counters.m_nBad.load(); }
    uint64_t Compared() const { return m_counters.m_nCompared.load(); }
    uint64_t Decoded() const { return m_counters.m_nDecoded.load(); }
    uint64_t Lost() const;
    bool SendFailed() const { return m_bSendFailed.load(); }

private:
    void SendLoop();
    void ReadLoop();

    CChildProcess m_process;
    int m_nListenFd = -1;
    int m_nSenderFd = -1;
    std::unique_ptr<CTestPeer> m_pReceiver;
    CDeliveryCheck m_check;
    DeliveryCounters m_counters;
    double m_dBytesPerSecond = 0;

    std::thread m_sender;
    std::thread m_reader;
    std::atomic<uint64_t> m_nSent{0};
    std::atomic<uint64_t> m_nFinalSent{0};
    std::atomic<bool> m_bStopSender{false};
    std::atomic<bool> m_bDraining{false};
    std::atomic<bool> m_bStopReader{false};
    std::atomic<bool> m_bSendFailed{false};
};
