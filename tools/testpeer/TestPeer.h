#pragma once
// A peer of the relay for tests, tools and benchmarks: a TCP client that speaks the wire protocol
// as a server or a viewer would, with every wait bounded.
//
// The socket is non-blocking and every wait is a poll with a deadline, so no call can hang: a
// wait that runs out reports failure (LastWait() tells a timeout from a closed connection).
//
// Each peer has its own cipher and its own frame reader, and touches no process-wide state but
// the read-only key input, so peers can be used from several threads at once, one thread per peer.
// One peer is not thread-safe.

#include "wire/Cipher.h"
#include "wire/Codec.h"
#include "wire/FrameReader.h"
#include "wire/Packet.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Frames larger than the relay would ever pass on are still accepted, so that a test can see what
// a faulty relay sends instead of failing at the size check.
inline constexpr uint32_t kTestPeerMaxFrameBytes = 256u * 1024 * 1024;
inline constexpr int kTestPeerSendTimeoutMs = 10000;

// What the last Receive / ReceiveFrame / ReadWelcome ended with.
enum class WaitResult {
    Message,  // a whole frame arrived
    TimedOut, // nothing whole within the time allowed; the connection is still open
    Closed,   // the relay closed (or reset) the connection; nothing more will come
    Failed,   // not connected, a frame over the size limit, or a socket error
};

const char* WaitResultName(WaitResult result);

class CTestPeer {
public:
    explicit CTestPeer(std::string_view strKeyInput = CurrentKeyInput(),
                       uint32_t nMaxFrameBytes = kTestPeerMaxFrameBytes);
    ~CTestPeer();
    CTestPeer(const CTestPeer&) = delete;
    CTestPeer& operator=(const CTestPeer&) = delete;

    // Connects to a numeric IPv4 or IPv6 address ("localhost" means 127.0.0.1). Closes any earlier
    // connection first and starts with an empty receive state.
    bool Connect(std::string_view strHost, uint16_t nPort, int nTimeoutMs);
    void Close();
    // Ends the sending direction only (the relay sees end of stream; replies can still be read).
    bool ShutdownWrite();
    int Fd() const { return m_nFd; }
    bool IsConnected() const { return m_nFd >= 0; }

    // Encodes with this peer's cipher and sends the whole frame. A record decoded by Receive keeps
    // its source frame (m_sourceFrame), which is what goes out again: reset it after changing the
    // record. False when the record cannot be encoded or the bytes could not all be sent within
    // the send timeout (a frame may then be cut short on the wire).
    bool Send(const CPacket& packet);
    bool SendFrame(const SharedFrame& frame);
    bool SendRaw(std::span<const uint8_t> bytes);
    // The frame Send would send, for sending the same message many times.
    SharedFrame EncodeFrame(const CPacket& packet);

    // The next message, decoded (its kind is whatever the frame held, 0 or over 10 included).
    // Nothing when no whole frame arrived within the time: see LastWait() and IsClosed().
    std::optional<CPacket> Receive(int nTimeoutMs);
    // The next whole frame as it came (prefix included), or null; see LastWait().
    SharedFrame ReceiveFrame(int nTimeoutMs);
    // Receives until a message of the kind arrives within the time; messages of other kinds are
    // dropped, or kept in pSkipped when given.
    std::optional<CPacket> ReceiveKind(uint8_t nKind, int nTimeoutMs, std::vector<CPacket>* pSkipped = nullptr);
    // Deciphers and decodes a frame with this peer's cipher.
    CPacket DecodeFrame(const SharedFrame& frame);

    // Reads the relay's greeting; its connection number, also kept in ConnectionNumber(). Nothing
    // when the first message is not a PK_WELCOME (or none came in time).
    std::optional<uint64_t> ReadWelcome(int nTimeoutMs);
    std::optional<uint64_t> ConnectionNumber() const { return m_nConnection; }

    // Sends PK_LOGIN with the digest of the password (DigestHex), or with a digest given as is.
    bool Login(std::string_view strName, int32_t nRole, std::string_view strPassword);
    bool LoginWithDigest(std::string_view strName, int32_t nRole, std::string_view strDigest);

    WaitResult LastWait() const { return m_lastWait; }
    // The relay ended the connection: end of stream or a reset was seen while receiving.
    bool IsClosed() const { return m_bClosed; }
    // errno of the last failure (ETIMEDOUT for a send that ran out of time, EMSGSIZE for a frame
    // over the limit), 0 when there was none.
    int LastError() const { return m_nLastError; }

    void SetSendTimeoutMs(int nTimeoutMs) { m_nSendTimeoutMs = nTimeoutMs; }
    int SendTimeoutMs() const { return m_nSendTimeoutMs; }
    void SetMaxFrameBytes(uint32_t nMaxFrameBytes);
    uint32_t MaxFrameBytes() const { return m_nMaxFrameBytes; }

    uint64_t BytesSent() const { return m_nBytesSent; }
    uint64_t BytesReceived() const { return m_nBytesReceived; }

private:
    bool SendBytes(const uint8_t* pData, size_t nLength);
    void ResetReceiveState();

    CCipher m_cipher;
    uint32_t m_nMaxFrameBytes;
    CFrameReader m_reader;
    std::vector<uint8_t> m_in; // bytes read but not yet fed to the frame reader
    size_t m_nInStart = 0;
    size_t m_nInEnd = 0;
    int m_nFd = -1;
    int m_nSendTimeoutMs = kTestPeerSendTimeoutMs;
    bool m_bClosed = false;
    WaitResult m_lastWait = WaitResult::Failed;
    int m_nLastError = 0;
    std::optional<uint64_t> m_nConnection;
    uint64_t m_nBytesSent = 0;
    uint64_t m_nBytesReceived = 0;
};

// Connects, reads the welcome and sends the login. A viewer's PK_SERVER_LIST is left for the
// caller to receive. Null on any failure, with the reason in pstrError when given.
std::unique_ptr<CTestPeer> ConnectAndLogin(std::string_view strHost, uint16_t nPort, std::string_view strName,
                                           int32_t nRole, std::string_view strPassword, int nTimeoutMs,
                                           std::string* pstrError = nullptr);
