/*
 * Drives one non-blocking TCP socket through poll with absolute deadlines, encoding records into
 * frames on the way out and cutting received bytes into frames and records on the way in. Send
 * passes through EncodeFrame, SendFrame and SendBytes, while ReceiveKind and ReadWelcome rest on
 * Receive, which rests on ReceiveFrame. The receive path keeps its state in m_in, the frame reader
 * and m_bClosed, so what one read leaves over serves the next call, and Connect has to reset all
 * of it. ConnectAndLogin runs connect, welcome and login in that order.
 */
#include "testpeer/TestPeer.h"

#include "testpeer/PeerMessages.h"
#include "wire/Digest.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Small reads go through this buffer; the rest of a large body is read straight into the frame.
constexpr size_t kReadBufferBytes = 64 * 1024;

// A zero or negative timeout gives a deadline of now, so the caller makes its attempt but does not
// wait.
Clock::time_point DeadlineAfter(int nTimeoutMs)
{
    return Clock::now() + std::chrono::milliseconds(nTimeoutMs > 0 ? nTimeoutMs : 0);
}

// Rounds up: with 0.4 ms left it returns 1, where truncation would give 0 and end the wait before
// the deadline. A deadline already passed gives 0, because poll takes a negative timeout as a wait
// without end.
int MsUntil(Clock::time_point deadline)
{
    const auto nLeft = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return nLeft > 0 ? static_cast<int>(nLeft) : 0;
}

// Waits for the events until the deadline: 1 ready, 0 time is up, -1 poll failed (errno set).
int WaitFor(int nFd, short nEvents, Clock::time_point deadline)
{
    for (;;) {
        pollfd entry{nFd, nEvents, 0};
        const int nReady = ::poll(&entry, 1, MsUntil(deadline));
        // This also covers POLLERR and POLLHUP, which poll reports unasked; the caller learns the
        // actual error from its next socket call.
        if (nReady > 0)
            return 1;
        if (nReady == 0)
            return 0;
        // After a signal the next turn works out the time left from the deadline again, so
        // repeated signals cannot stretch the wait.
        if (errno != EINTR)
            return -1;
    }
}

} // namespace

const char* WaitResultName(WaitResult result)
{
    switch (result) {
    case WaitResult::Message:
        return "message";
    case WaitResult::TimedOut:
        return "timed out";
    case WaitResult::Closed:
        return "closed";
    case WaitResult::Failed:
        return "failed";
    }
    return "?";
}

// m_in gets its full size here and is not resized later; m_nInStart and m_nInEnd mark the part
// that holds unread bytes.
CTestPeer::CTestPeer(std::string_view strKeyInput, uint32_t nMaxFrameBytes)
    : m_cipher(strKeyInput),
      m_nMaxFrameBytes(nMaxFrameBytes),
      m_reader(nMaxFrameBytes),
      m_in(kReadBufferBytes)
{
}

CTestPeer::~CTestPeer()
{
    Close();
}

// The byte counters are left alone, so BytesSent and BytesReceived run on across reconnects.
void CTestPeer::ResetReceiveState()
{
    m_reader = CFrameReader(m_nMaxFrameBytes);
    m_nInStart = m_nInEnd = 0;
    m_bClosed = false;
    m_lastWait = WaitResult::Failed;
    m_nLastError = 0;
    m_nConnection.reset();
}

bool CTestPeer::Connect(std::string_view strHost, uint16_t nPort, int nTimeoutMs)
{
    Close();
    ResetReceiveState();

    sockaddr_storage address{};
    socklen_t nLength = 0;
    const std::string strAddress = strHost == "localhost" ? std::string("127.0.0.1") : std::string(strHost);
    // Both references view the same storage. The branch whose parse succeeds sets the family,
    // which socket() then reads through ss_family.
    auto& address4 = reinterpret_cast<sockaddr_in&>(address);
    auto& address6 = reinterpret_cast<sockaddr_in6&>(address);
    // inet_pton parses numeric text only, so any host name but localhost ends in EINVAL without a
    // lookup.
    if (::inet_pton(AF_INET, strAddress.c_str(), &address4.sin_addr) == 1) {
        address4.sin_family = AF_INET;
        address4.sin_port = htons(nPort);
        nLength = sizeof address4;
    } else if (::inet_pton(AF_INET6, strAddress.c_str(), &address6.sin6_addr) == 1) {
        address6.sin6_family = AF_INET6;
        address6.sin6_port = htons(nPort);
        nLength = sizeof address6;
    } else {
        m_nLastError = EINVAL;
        return false;
    }

    m_nFd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_nFd < 0) {
        m_nLastError = errno;
        return false;
    }
    // Messages are written whole; waiting to coalesce them would only add latency.
    const int nOn = 1;
    ::setsockopt(m_nFd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);

    const auto deadline = DeadlineAfter(nTimeoutMs);
    if (::connect(m_nFd, reinterpret_cast<const sockaddr*>(&address), nLength) != 0) {
        if (errno != EINPROGRESS) {
            // Saved before Close, whose own system call may overwrite errno.
            m_nLastError = errno;
            Close();
            return false;
        }
        // Becoming writable only says that the connection attempt has ended; SO_ERROR says whether
        // it succeeded.
        const int nReady = WaitFor(m_nFd, POLLOUT, deadline);
        int nError = 0;
        socklen_t nSize = sizeof nError;
        if (nReady == 0)
            nError = ETIMEDOUT;
        else if (nReady < 0)
            nError = errno;
        else if (::getsockopt(m_nFd, SOL_SOCKET, SO_ERROR, &nError, &nSize) != 0)
            nError = errno;
        if (nError != 0) {
            m_nLastError = nError;
            Close();
            return false;
        }
    }
    return true;
}

// Receive state stays as it is, so whole frames already in m_in can still be handed out
// afterwards. Setting the descriptor to -1 keeps a second call, such as the destructor's, from
// closing a number the process has since reused.
void CTestPeer::Close()
{
    if (m_nFd >= 0) {
        ::close(m_nFd);
        m_nFd = -1;
    }
}

bool CTestPeer::ShutdownWrite()
{
    if (m_nFd < 0 || ::shutdown(m_nFd, SHUT_WR) != 0) {
        m_nLastError = m_nFd < 0 ? ENOTCONN : errno;
        return false;
    }
    return true;
}

void CTestPeer::SetMaxFrameBytes(uint32_t nMaxFrameBytes)
{
    // Both places need the limit: the reader applies it to arriving frames, while DecodeFrame and
    // the reader built by the next Connect take it from the member.
    m_nMaxFrameBytes = nMaxFrameBytes;
    m_reader.SetMaxFrameBytes(nMaxFrameBytes);
}

bool CTestPeer::SendBytes(const uint8_t* pData, size_t nLength)
{
    if (m_nFd < 0) {
        m_nLastError = ENOTCONN;
        return false;
    }
    // One deadline covers the whole buffer, however many partial sends it takes. SendFrame calls
    // this once per piece, so each piece starts with a full timeout.
    const auto deadline = DeadlineAfter(m_nSendTimeoutMs);
    while (nLength > 0) {
        // MSG_NOSIGNAL: a relay that has closed the connection must fail the send, not end the
        // process (and no process-wide SIGPIPE setting is needed, which threads would share).
        const ssize_t nSent = ::send(m_nFd, pData, nLength, MSG_NOSIGNAL);
        if (nSent > 0) {
            pData += nSent;
            nLength -= static_cast<size_t>(nSent);
            m_nBytesSent += static_cast<uint64_t>(nSent);
            continue;
        }
        if (nSent < 0 && errno == EINTR)
            continue;
        if (nSent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int nReady = WaitFor(m_nFd, POLLOUT, deadline);
            if (nReady > 0)
                continue;
            m_nLastError = nReady == 0 ? ETIMEDOUT : errno;
            return false;
        }
        // A send that returns 0 sets no errno, so EPIPE stands in for it.
        m_nLastError = nSent < 0 ? errno : EPIPE;
        return false;
    }
    return true;
}

SharedFrame CTestPeer::EncodeFrame(const CPacket& packet)
{
    // The leading :: is needed because this member hides the codec's free function of the same
    // name.
    return ::EncodeFrame(packet, m_cipher);
}

bool CTestPeer::Send(const CPacket& packet)
{
    const SharedFrame frame = EncodeFrame(packet);
    if (!frame) {
        m_nLastError = EINVAL;
        return false;
    }
    return SendFrame(frame);
}

bool CTestPeer::SendFrame(const SharedFrame& frame)
{
    if (!frame) {
        m_nLastError = EINVAL;
        return false;
    }
    // Pieces go out in order. If a later one fails, the earlier ones are already on the wire, and
    // the stream is left in the middle of a frame.
    for (size_t i = 0; i < frame->PieceCount(); ++i) {
        const std::span<const uint8_t> piece = frame->Piece(i);
        if (!piece.empty() && !SendBytes(piece.data(), piece.size()))
            return false;
    }
    return true;
}

bool CTestPeer::SendRaw(std::span<const uint8_t> bytes)
{
    return SendBytes(bytes.data(), bytes.size());
}

// Each turn uses up buffered bytes first, then checks for a failed reader, a closed connection and
// a missing socket, and only then reads. That order lets frames received before a close come out
// before Closed is reported.
SharedFrame CTestPeer::ReceiveFrame(int nTimeoutMs)
{
    const auto deadline = DeadlineAfter(nTimeoutMs);
    for (;;) {
        // Bytes already read may hold the next frame, even after the relay has closed.
        while (m_nInStart < m_nInEnd) {
            SharedFrame frame;
            const size_t nTaken =
                m_reader.Feed(std::span<const uint8_t>(m_in).subspan(m_nInStart, m_nInEnd - m_nInStart), frame);
            // Advanced before the frame is returned, so bytes of the following frame stay in m_in
            // for the next call. Three frames caught by one read serve three calls.
            m_nInStart += nTaken;
            if (frame) {
                m_lastWait = WaitResult::Message;
                return frame;
            }
            // Without the check for no progress, a reader that takes nothing would keep this loop
            // spinning.
            if (m_reader.Failed() || nTaken == 0)
                break;
        }
        if (m_reader.Failed()) {
            m_nLastError = EMSGSIZE;
            m_lastWait = WaitResult::Failed;
            return nullptr;
        }
        // Once everything is consumed, rewinding gives the next recv the whole buffer.
        if (m_nInStart >= m_nInEnd)
            m_nInStart = m_nInEnd = 0;
        if (m_bClosed) {
            m_lastWait = WaitResult::Closed;
            return nullptr;
        }
        if (m_nFd < 0) {
            m_nLastError = ENOTCONN;
            m_lastWait = WaitResult::Failed;
            return nullptr;
        }

        const std::span<uint8_t> body = m_reader.BodySpace();
        // Body space of 65,536 bytes or more is filled directly, which saves a copy through m_in.
        // With less space than that, the read goes to m_in and may also pick up the start of the
        // next frame.
        const bool bDirect = body.size() >= kReadBufferBytes;
        uint8_t* pInto = bDirect ? body.data() : m_in.data() + m_nInEnd;
        const size_t nRoom = bDirect ? body.size() : m_in.size() - m_nInEnd;
        const ssize_t nRead = ::recv(m_nFd, pInto, nRoom, 0);
        if (nRead > 0) {
            m_nBytesReceived += static_cast<uint64_t>(nRead);
            if (!bDirect) {
                m_nInEnd += static_cast<size_t>(nRead);
                continue;
            }
            // Yields a frame only when this read completed the body; otherwise the loop goes on
            // reading.
            if (SharedFrame frame = m_reader.CommitBody(static_cast<size_t>(nRead))) {
                m_lastWait = WaitResult::Message;
                return frame;
            }
            continue;
        }
        if (nRead == 0) {
            m_bClosed = true;
            continue; // hands out nothing more than what was buffered, then reports Closed
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The wait comes only after recv found nothing, so a call with timeout 0 still takes
            // data that has already arrived.
            const int nReady = WaitFor(m_nFd, POLLIN, deadline);
            if (nReady > 0)
                continue;
            if (nReady == 0) {
                m_lastWait = WaitResult::TimedOut;
                return nullptr;
            }
            m_nLastError = errno;
            m_lastWait = WaitResult::Failed;
            return nullptr;
        }
        // A reset is the relay ending the connection as surely as an orderly close.
        m_nLastError = errno;
        // The next turn reports Closed, while m_nLastError keeps the cause, such as ECONNRESET. An
        // orderly end does not touch m_nLastError.
        m_bClosed = true;
    }
}

CPacket CTestPeer::DecodeFrame(const SharedFrame& frame)
{
    // A null frame gives back this default record, whose kind is 0.
    CPacket packet;
    if (frame)
        ::DecodeFrame(frame, packet, m_cipher, m_nMaxFrameBytes);
    return packet;
}

std::optional<CPacket> CTestPeer::Receive(int nTimeoutMs)
{
    const SharedFrame frame = ReceiveFrame(nTimeoutMs);
    if (!frame)
        return std::nullopt;
    return DecodeFrame(frame);
}

std::optional<CPacket> CTestPeer::ReceiveKind(uint8_t nKind, int nTimeoutMs, std::vector<CPacket>* pSkipped)
{
    // Skipped messages use up the same allowance: with 1000 ms given and an unwanted message after
    // 300, the next Receive gets about 700. Past the deadline it gets 0, which still returns
    // messages already at hand.
    const auto deadline = DeadlineAfter(nTimeoutMs);
    for (;;) {
        std::optional<CPacket> packet = Receive(MsUntil(deadline));
        if (!packet)
            return std::nullopt;
        if (packet->m_nKind == nKind)
            return packet;
        if (pSkipped)
            pSkipped->push_back(std::move(*packet));
    }
}

// A first message of another kind is consumed and not kept. LastWait() then says Message although
// nothing is returned, and ConnectionNumber() stays unset on a fresh connection.
std::optional<uint64_t> CTestPeer::ReadWelcome(int nTimeoutMs)
{
    const std::optional<CPacket> packet = Receive(nTimeoutMs);
    if (!packet || packet->m_nKind != PK_WELCOME)
        return std::nullopt;
    m_nConnection = packet->m_nConnection;
    return m_nConnection;
}

// True means only that the bytes were handed to the socket; it does not say that the relay
// accepted the login.
bool CTestPeer::Login(std::string_view strName, int32_t nRole, std::string_view strPassword)
{
    return LoginWithDigest(strName, nRole, DigestHex(strPassword));
}

bool CTestPeer::LoginWithDigest(std::string_view strName, int32_t nRole, std::string_view strDigest)
{
    return Send(MakeLogin(strName, nRole, strDigest));
}

std::unique_ptr<CTestPeer> ConnectAndLogin(std::string_view strHost, uint16_t nPort, std::string_view strName,
                                           int32_t nRole, std::string_view strPassword, int nTimeoutMs,
                                           std::string* pstrError)
{
    auto fail = [&](std::string strWhy) -> std::unique_ptr<CTestPeer> {
        if (pstrError)
            *pstrError = std::move(strWhy);
        return nullptr;
    };
    // Connecting and reading the welcome share this deadline. Sending the login is bounded by the
    // peer's own send timeout instead.
    const auto deadline = DeadlineAfter(nTimeoutMs);
    auto pPeer = std::make_unique<CTestPeer>();
    if (!pPeer->Connect(strHost, nPort, MsUntil(deadline)))
        return fail("connect failed: errno " + std::to_string(pPeer->LastError()));
    // If something other than a welcome came first, the reason reads "no welcome: message".
    if (!pPeer->ReadWelcome(MsUntil(deadline)))
        return fail(std::string("no welcome: ") + WaitResultName(pPeer->LastWait()));
    if (!pPeer->Login(strName, nRole, strPassword))
        return fail("login not sent: errno " + std::to_string(pPeer->LastError()));
    return pPeer;
}
