#pragma once
// One accepted peer connection on the event loop: a non-blocking socket that cuts what arrives into
// frames for the core and writes the frames the core queues as fast as the peer takes them.

#include "net/FrameBudget.h"
#include "net/NetLimits.h"
#include "relay/PeerLink.h"
#include "relay/RelayEvents.h"
#include "wire/FrameReader.h"

#include <QSocketNotifier>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class CTCPSocket : public CPeerLink {
public:
    // Takes ownership of nFd, a connected socket already in non-blocking mode. The bytes of its
    // incomplete frames count against pBudget, shared by the connections of one listener.
    CTCPSocket(int nFd, ConnectionKey nKey, CRelayEvents& events, const NetLimits& limits,
               std::shared_ptr<CFrameBudget> pBudget = nullptr);
    ~CTCPSocket() override;

    CTCPSocket(const CTCPSocket&) = delete;
    CTCPSocket& operator=(const CTCPSocket&) = delete;

    void SendFrame(const SharedFrame& frame) override;
    SharedFrame TakeFrame() override;
    void End() override;
    std::string GetLocalAddress() const override;
    std::string GetRemoteAddress() const override;
    // The peer's port; 0 if unknown.
    uint16_t GetRemotePort() const;
    void SetMaxFrameBytes(uint32_t nMaxFrameBytes) override;

    ConnectionKey Key() const { return m_nKey; }
    bool IsOpen() const { return m_nFd >= 0; }
    size_t QueuedBytes() const { return m_nQueuedBytes; }
    // Kept until the connection closes: what counts it against its address's limit.
    void HoldWhileOpen(std::shared_ptr<void> pTicket) { m_pOpenTicket = std::move(pTicket); }
    // Bytes received of the frame in progress (prefix included); 0 between frames.
    size_t IncompleteFrameBytes() const { return m_nFrameBytes; }

private:
    using Clock = std::chrono::steady_clock;

    void OnReadable();
    void OnWritable();
    void OnIoCheck();
    bool DeliverFrame(SharedFrame frame);
    bool FeedStaged(size_t nBytes);
    int WriteQueued();
    void UpdateWriteInterest();
    void ArmIoCheck();
    void ShutDownAndClose();
    void Fail(const char* pszReason);
    void FailLater(const std::string& strReason);
    bool CountFrameBytes(size_t nBytes);
    void EndLargestOverBudget();
    void ReleaseFrame();
    void OnFrameCheck();

    int m_nFd;
    ConnectionKey m_nKey;
    CRelayEvents& m_events;
    NetLimits m_limits;
    CFrameReader m_reader;
    SharedFrame m_pReceived; // the frame of the OnMessage being reported

    std::deque<SharedFrame> m_outQueue;
    size_t m_nFrontOffset = 0; // bytes of the front frame already written
    size_t m_nQueuedBytes = 0; // unsent bytes of the whole queue

    std::vector<uint8_t> m_staging; // small reads and the bytes that follow a body read in place
    Clock::time_point m_lastRead;
    Clock::time_point m_lastWrite;

    size_t m_nFrameBytes = 0; // bytes fed to the reader since the last complete frame
    Clock::time_point m_frameStart;
    std::shared_ptr<CFrameBudget> m_pBudget;

    bool m_bFailPending = false;    // a failure found inside a core call waits to be reported
    std::string m_strPendingReason;

    std::unique_ptr<QSocketNotifier> m_pReadNotifier;
    std::unique_ptr<QSocketNotifier> m_pWriteNotifier;
    std::unique_ptr<QTimer> m_pIoTimer;
    std::unique_ptr<QTimer> m_pFrameTimer; // the deadline of the frame in progress
    // Expires with the object, so a handler that called into the core can tell whether the core
    // destroyed this socket meanwhile.
    std::shared_ptr<int> m_pLifetime = std::make_shared<int>(0);
    std::shared_ptr<void> m_pOpenTicket;
};
