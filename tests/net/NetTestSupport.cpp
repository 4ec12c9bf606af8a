/*
 * Support code for network tests that run on one thread with a Qt event loop. CRecordingEvents
 * stores each event first and then calls the test's hook, so a hook already finds its event
 * recorded. SpinUntil and SpinPending turn the loop so that queued events get delivered, and
 * CTestClient does its waiting through SpinUntil, so events go on being handled while it waits.
 * The frame builders give predictable bytes to send and compare. A settle step, once set, stays
 * until it is replaced.
 */
#include "NetTestSupport.h"

#include "wire/Codec.h"

#include <QCoreApplication>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>

void CRecordingEvents::OnAcceptReady()
{
    ++m_nAcceptReady;
    if (m_onAcceptReady)
        m_onAcceptReady();
}

void CRecordingEvents::OnMessage(ConnectionKey nKey, const SharedFrame& frame, const CPacket&)
{
    m_messages.push_back(nKey);
    if (m_onFrame)
        m_onFrame(nKey, frame);
}

void CRecordingEvents::OnClosed(ConnectionKey nKey, const CloseReason* pReason)
{
    // The text and cause are copied into the record, so it can be read after pReason is gone. A
    // null pReason leaves both optionals empty.
    m_closed.push_back({nKey, pReason ? std::optional<std::string>(pReason->Text()) : std::nullopt,
                        pReason ? std::optional<CloseCause>(pReason->m_cause) : std::nullopt});
    if (m_onClosed)
        m_onClosed(nKey);
}

void CRecordingEvents::OnTimer(TimerId nId)
{
    m_timers.push_back(nId);
    if (m_onTimer)
        m_onTimer(nId);
}

int CRecordingEvents::ClosedCount(ConnectionKey nKey) const
{
    return static_cast<int>(
        std::count_if(m_closed.begin(), m_closed.end(), [nKey](const Closed& closed) { return closed.nKey == nKey; }));
}

// Returns the first close recorded for the key, or null. The pointer goes into m_closed, so
// another recorded close may invalidate it; don't keep it while the event loop turns.
const CRecordingEvents::Closed* CRecordingEvents::FindClosed(ConnectionKey nKey) const
{
    for (const Closed& closed : m_closed)
        if (closed.nKey == nKey)
            return &closed;
    return nullptr;
}

bool SpinUntil(const std::function<bool()>& done, int nTimeoutMs)
{
    // The tick keeps the wait from blocking forever when the condition depends on something
    // outside the loop (a client socket read from this thread).
    QTimer tick;
    tick.start(2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    // done() runs once per turn of the loop and once more at the deadline, so it may do work, such
    // as reading a socket, but has to stand being repeated.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

namespace {

// May hold a callable that captures a fixture. NetFixture clears it in TearDown before destroying
// the hub that the step uses.
std::function<void()> g_settleStep;

} // namespace

void SetSettleStep(std::function<void()> step)
{
    g_settleStep = std::move(step);
}

void SpinPending()
{
    // Handling events and settling alternate because each can make work for the other: a handled
    // event may start I/O, and the settled I/O may queue further events. The fixed count keeps
    // this bounded.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (g_settleStep)
            g_settleStep();
    }
}

SharedFrame LoginFrame(const std::string& strName)
{
    CPacket login;
    login.m_nKind = PK_LOGIN;
    login.m_strDigest = std::string(32, '0');
    login.m_strName = strName;
    login.m_nRole = 1;
    return EncodeFrame(login);
}

// Needs at least one size, as sizes.front() is read unchecked. For a frame of 20 bytes, sizes {4,
// 6} give pieces of 4, 6 and 10 bytes. Sizes beyond the frame's end are cut to what is left, and
// the rest of the list is then ignored.
SharedFrame InPieces(const SharedFrame& frame, const std::vector<size_t>& sizes)
{
    const std::vector<uint8_t> bytes = frame->Bytes();
    size_t nAt = std::min(sizes.front(), bytes.size());
    auto pChain =
        std::make_shared<Frame>(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(nAt)));
    for (size_t i = 1; nAt < bytes.size(); ++i) {
        const size_t nBytes = i < sizes.size() ? std::min(sizes[i], bytes.size() - nAt) : bytes.size() - nAt;
        auto pChunk = std::make_shared<uint8_t[]>(nBytes);
        std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(nAt), nBytes, pChunk.get());
        pChain->AppendPiece(std::move(pChunk), nBytes);
        nAt += nBytes;
    }
    return pChain;
}

SharedFrame MakeFrame(size_t nBodyBytes, uint8_t nSeed)
{
    auto frame = std::make_shared<Frame>(4 + nBodyBytes);
    std::vector<uint8_t>& bytes = frame->First();
    uint32_t nLength = static_cast<uint32_t>(nBodyBytes);
    // Lowest byte first: a body of 300 bytes gives 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(nLength >> (8 * i));
    // The i * 7 part repeats every 256 bytes; i >> 12 adds one for each 4096-byte block, so a
    // block that is lost or swapped with its neighbour shows up in a comparison.
    for (size_t i = 0; i < nBodyBytes; ++i)
        bytes[4 + i] = static_cast<uint8_t>(nSeed + i * 7 + (i >> 12));
    return frame;
}

std::vector<uint8_t> Concatenate(const std::vector<SharedFrame>& frames)
{
    std::vector<uint8_t> bytes;
    for (const SharedFrame& frame : frames)
        bytes.insert(bytes.end(), frame->begin(), frame->end());
    return bytes;
}

CTestClient::CTestClient(uint16_t nPort)
{
    m_nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(nPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On loopback the handshake completes inside connect, so this does not wait for the relay.
    if (::connect(m_nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(m_nFd);
        // A failed connect shows only as IsConnected() returning false; the other methods cope
        // with a descriptor of -1.
        m_nFd = -1;
        return;
    }
    ::fcntl(m_nFd, F_SETFL, ::fcntl(m_nFd, F_GETFL) | O_NONBLOCK);
}

CTestClient::~CTestClient()
{
    Close();
}

bool CTestClient::WriteAll(const uint8_t* pData, size_t nBytes)
{
    size_t nDone = 0;
    bool bFailed = m_nFd < 0;
    // A full socket ends this attempt with false, which lets the event loop run before the next
    // one; nDone keeps the place. An error ends the spin with true, so success is decided by the
    // return below.
    SpinUntil([&] {
        while (nDone < nBytes && !bFailed) {
            ssize_t n = ::send(m_nFd, pData + nDone, nBytes - nDone, MSG_NOSIGNAL);
            if (n >= 0)
                nDone += static_cast<size_t>(n);
            else if (errno == EAGAIN || errno == EINTR)
                return false;
            else
                bFailed = true;
        }
        return true;
    });
    return !bFailed && nDone == nBytes;
}

bool CTestClient::ReadSome(size_t nMax)
{
    if (m_nFd < 0 || m_bEof)
        return false;
    size_t nOld = m_received.size();
    m_received.resize(nOld + nMax);
    ssize_t n = ::recv(m_nFd, m_received.data() + nOld, nMax, 0);
    // Shrinks the buffer back to what really arrived. With n at -1 it returns to nOld, so earlier
    // data is kept.
    m_received.resize(nOld + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno != EAGAIN && errno != EINTR)
        m_nError = errno;
    if (n == 0 || m_nError != 0)
        m_bEof = true;
    return !m_bEof;
}

bool CTestClient::ReadUntil(size_t nBytes, int nTimeoutMs)
{
    return SpinUntil(
               [&] {
                   // End of stream also stops the wait, so the size is checked again after it: a
                   // connection closed too early gives false without waiting for the timeout.
                   ReadSome();
                   return m_received.size() >= nBytes || m_bEof;
               },
               nTimeoutMs) &&
           m_received.size() >= nBytes;
}

bool CTestClient::WaitForEof(int nTimeoutMs)
{
    return SpinUntil(
        [&] {
            ReadSome();
            return m_bEof;
        },
        nTimeoutMs);
}

void CTestClient::SinkRepeated(const Frame& frame)
{
    m_received.clear();
    ReadSome();
    // Each byte is compared at its place in the endless repetition: with a frame of 10 bytes and
    // m_nSunk at 23, the next byte must equal bytes[3].
    const std::vector<uint8_t>& bytes = frame.First(); // made here, in one piece
    for (uint8_t nByte : m_received) {
        if (nByte != bytes[m_nSunk % bytes.size()])
            m_bIntact = false;
        ++m_nSunk;
    }
    m_received.clear();
}

void CTestClient::Close()
{
    if (m_nFd >= 0)
        ::close(m_nFd);
    // Makes a second Close harmless, as when the destructor follows Reset: the number may belong
    // to another descriptor by then.
    m_nFd = -1;
}

void CTestClient::Reset()
{
    if (m_nFd < 0)
        return;
    // Lingering for zero seconds makes close drop unsent data and send a reset.
    linger option{1, 0};
    ::setsockopt(m_nFd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    Close();
}
