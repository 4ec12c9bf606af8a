#pragma once
// What the network tests share: a recording stand-in for the relay core, a plain loopback client,
// frame building, and bounded waits that spin the event loop.

#include "relay/RelayEvents.h"
#include "wire/Packet.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Records every event in order; a test may act inside any of them through the hooks.
class CRecordingEvents : public CRelayEvents {
public:
    struct Closed {
        ConnectionKey nKey;
        std::optional<std::string> reason; // empty for an ordinary close
        std::optional<CloseCause> cause;
    };

    void OnAcceptReady() override;
    void OnMessage(ConnectionKey nKey, const SharedFrame& frame, const CPacket& packet) override;
    void OnClosed(ConnectionKey nKey, const CloseReason* pReason) override;
    void OnTimer(TimerId nId) override;

    int m_nAcceptReady = 0;
    std::vector<ConnectionKey> m_messages;
    std::vector<Closed> m_closed;
    std::vector<TimerId> m_timers;

    std::function<void()> m_onAcceptReady;
    std::function<void(ConnectionKey, const SharedFrame&)> m_onFrame;
    std::function<void(ConnectionKey)> m_onClosed;
    std::function<void(TimerId)> m_onTimer;

    int ClosedCount(ConnectionKey nKey) const;
    const Closed* FindClosed(ConnectionKey nKey) const;
};

// Spins the event loop until done() holds or nTimeoutMs have passed; returns done().
bool SpinUntil(const std::function<bool()>& done, int nTimeoutMs = 10000);
// Handles the events already waiting, without waiting for new ones; with a settle step installed,
// also what the I/O threads make of what their sockets already hold.
void SpinPending();
void SetSettleStep(std::function<void()> step);

// A frame as it travels: little-endian cipher length, then the bytes (content is opaque here).
SharedFrame MakeFrame(size_t nBodyBytes, uint8_t nSeed = 1);
// The same bytes as frame in pieces of the given sizes (the rest in a last one), as the reader
// yields a frame received in chunks.
SharedFrame InPieces(const SharedFrame& frame, const std::vector<size_t>& sizes);
std::vector<uint8_t> Concatenate(const std::vector<SharedFrame>& frames);
// A real login record's frame (any digest), the one kind of frame the I/O side looks into.
SharedFrame LoginFrame(const std::string& strName);

// A peer on 127.0.0.1, non-blocking after the connect, driven from the test's thread.
class CTestClient {
public:
    explicit CTestClient(uint16_t nPort);
    ~CTestClient();
    CTestClient(const CTestClient&) = delete;
    CTestClient& operator=(const CTestClient&) = delete;

    bool IsConnected() const { return m_nFd >= 0; }
    int Fd() const { return m_nFd; }
    // Writes everything, spinning the event loop while the socket is full. False on an error.
    bool WriteAll(const uint8_t* pData, size_t nBytes);
    bool WriteAll(const std::vector<uint8_t>& data) { return WriteAll(data.data(), data.size()); }
    bool WriteAll(const Frame& frame) { return WriteAll(frame.Bytes()); }
    // Reads what has arrived (at most nMax bytes) and appends it to m_received. Returns false once
    // the relay has closed the connection (or it failed).
    bool ReadSome(size_t nMax = 1 << 20);
    // Spins until nBytes in total have arrived.
    bool ReadUntil(size_t nBytes, int nTimeoutMs = 10000);
    // Spins until the relay closes the connection.
    bool WaitForEof(int nTimeoutMs = 10000);
    // Reads what has arrived without keeping it, checking it against the stream of frame sent
    // over and over. m_nSunk counts the bytes; m_bIntact turns false at the first wrong byte.
    void SinkRepeated(const Frame& frame);
    void Close();
    void Reset(); // closes with a reset instead of an orderly close

    size_t m_nSunk = 0;
    bool m_bIntact = true;

    std::vector<uint8_t> m_received;
    bool m_bEof = false; // the relay closed the connection, cleanly or not
    int m_nError = 0;    // why reading failed (ECONNRESET: the relay reset it); 0 after a clean end

private:
    int m_nFd = -1;
};
