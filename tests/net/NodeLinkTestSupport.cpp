/*
 * Drives the far end of a node link from a test and records what the near end reports. Scripted
 * nodes own one blocking socket each, dialed or adopted from a listener, and the handshake is
 * built on their exact write and read loops, so any timeout, close or error surfaces as false. The
 * proxy runs its own thread, which alone opens, forwards and closes the socket pairs. The one
 * thing it shares under a lock with the test's thread is the descriptor list that a cut walks.
 */
#include "NodeLinkTestSupport.h"

#include "support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

namespace {

// Long enough for any machine, however loaded; only a broken build waits this long.
constexpr int kReceiveTimeoutS = 10;

// A recv that waits longer than this fails with EAGAIN, which the blocking readers below turn into
// false instead of hanging the test.
void SetReceiveTimeout(int nFd)
{
    timeval timeout{kReceiveTimeoutS, 0};
    ::setsockopt(nFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Returns the listening socket and stores its port in nPort, or returns -1 and leaves nPort as it
// was.
int ListenOnLoopback(uint16_t& nPort)
{
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port stays 0 from the initializer, so the kernel picks a free port; getsockname then
    // reads back which one.
    socklen_t nLength = sizeof address;
    if (::bind(nFd, reinterpret_cast<sockaddr*>(&address), nLength) != 0 || ::listen(nFd, 16) != 0) {
        ::close(nFd);
        return -1;
    }
    ::getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nLength);
    nPort = ntohs(address.sin_port);
    return nFd;
}

} // namespace

void CRecordingNodeEvents::OnNodeMessage(const std::string& strNode, const NodeMessage& message)
{
    m_events.push_back({"message", strNode, {}, message});
}

void CRecordingNodeEvents::OnNodeLinkUp(const std::string& strNode)
{
    m_events.push_back({"up", strNode, {}, {}});
}

void CRecordingNodeEvents::OnNodeLinkDown(const std::string& strNode, const char* pszReason)
{
    // Constructing a std::string from a null pointer is undefined, so a missing reason is recorded
    // as empty text.
    m_events.push_back({"down", strNode, pszReason ? pszReason : "", {}});
}

void CRecordingNodeEvents::OnNodeLinkBusy(const std::string& strNode, bool bBusy)
{
    m_events.push_back({bBusy ? "busy" : "not busy", strNode, "", {}});
}

int CRecordingNodeEvents::Count(const std::string& strKind) const
{
    return static_cast<int>(std::count_if(m_events.begin(), m_events.end(),
                                          [&strKind](const Event& event) { return event.strKind == strKind; }));
}

CScriptedNode::CScriptedNode(uint16_t nPort) : m_nFd(ConnectToLoopback(nPort))
{
    if (m_nFd >= 0)
        SetReceiveTimeout(m_nFd);
}

// Takes ownership of nFd, which the node's destructor closes. A negative nFd is accepted and gives
// a node whose IsConnected is false.
CScriptedNode CScriptedNode::Adopt(int nFd)
{
    CScriptedNode node;
    node.m_nFd = nFd;
    if (nFd >= 0)
        SetReceiveTimeout(nFd);
    return node;
}

CScriptedNode::~CScriptedNode()
{
    if (m_nFd >= 0)
        ::close(m_nFd);
}

bool CScriptedNode::WriteAll(const std::vector<uint8_t>& bytes)
{
    size_t nDone = 0;
    while (nDone < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
        // show up as an error here rather than as a SIGPIPE that would end the test process.
        const ssize_t nWritten = ::send(m_nFd, bytes.data() + nDone, bytes.size() - nDone, MSG_NOSIGNAL);
        if (nWritten < 0 && errno == EINTR)
            continue;
        if (nWritten <= 0)
            return false;
        nDone += static_cast<size_t>(nWritten);
    }
    return true;
}

// The bytes themselves are dropped; only their number is reported. nMax must be above 0, because a
// zero-length recv returns 0 and would be taken for a close.
ssize_t CScriptedNode::ReadAvailable(size_t nMax)
{
    std::vector<uint8_t> bytes(nMax);
    while (true) {
        const ssize_t nRead = ::recv(m_nFd, bytes.data(), nMax, MSG_DONTWAIT);
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        return nRead > 0 ? nRead : -1;
    }
}

// On false, bytes still has size nBytes, with only its front part filled. With nBytes 0 it
// succeeds without touching the socket, so an empty name in the handshake does not wait.
bool CScriptedNode::ReadExactly(std::vector<uint8_t>& bytes, size_t nBytes)
{
    bytes.resize(nBytes);
    size_t nDone = 0;
    while (nDone < nBytes) {
        const ssize_t nRead = ::recv(m_nFd, bytes.data() + nDone, nBytes - nDone, 0);
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead <= 0)
            return false;
        nDone += static_cast<size_t>(nRead);
    }
    return true;
}

// The timeout applies to each recv, not to the whole wait, so a peer that keeps sending keeps this
// going. A reset counts as closed too.
bool CScriptedNode::WaitForEof()
{
    uint8_t buffer[4096];
    while (true) {
        const ssize_t nRead = ::recv(m_nFd, buffer, sizeof buffer, 0);
        if (nRead == 0)
            return true;
        if (nRead < 0 && errno == EINTR)
            continue;
        if (nRead < 0)
            return errno == ECONNRESET;
    }
}

// Runs the same steps for both sides: send hello, read hello, send proof, check proof. Only the
// order of names and nonces given to MakeNodeProof depends on side.
bool CScriptedNode::Handshake(const std::string& strSelf, const std::string& strOther, NodeLinkSide side,
                              const std::vector<uint8_t>& secret)
{
    NodeNonce ownNonce{};
    if (!MakeNodeNonce(ownNonce) || !WriteAll(EncodeNodeHello(strSelf, ownNonce)))
        return false;
    std::vector<uint8_t> fixed;
    if (!ReadExactly(fixed, kNodeHelloFixedBytes))
        return false;
    // The name length follows the nonce as two bytes, low byte first: 0x02 0x01 gives 2 | 1 << 8 =
    // 258. The name has to be read separately because its size is known only now.
    const size_t nName = fixed[5 + kNodeNonceBytes] | static_cast<size_t>(fixed[6 + kNodeNonceBytes]) << 8;
    std::vector<uint8_t> name;
    if (!ReadExactly(name, nName) || std::string(name.begin(), name.end()) != strOther)
        return false;
    NodeNonce otherNonce{};
    std::copy(fixed.begin() + 5, fixed.begin() + 5 + kNodeNonceBytes, otherNonce.begin());
    // Both ends must feed the proof identical input, so names and nonces are ordered dialer first,
    // whoever is speaking.
    const bool bDialer = side == NodeLinkSide::Dialer;
    const std::string& strDialer = bDialer ? strSelf : strOther;
    const std::string& strListener = bDialer ? strOther : strSelf;
    const NodeNonce& dialerNonce = bDialer ? ownNonce : otherNonce;
    const NodeNonce& listenerNonce = bDialer ? otherNonce : ownNonce;
    const NodeProof proof = MakeNodeProof(secret, side, strDialer, strListener, dialerNonce, listenerNonce);
    if (!WriteAll(std::vector<uint8_t>(proof.begin(), proof.end())))
        return false;
    std::vector<uint8_t> theirs;
    if (!ReadExactly(theirs, kNodeProofBytes))
        return false;
    NodeProof theirProof{};
    std::copy(theirs.begin(), theirs.end(), theirProof.begin());
    // The peer's proof is recomputed with the opposite side and otherwise the same input.
    const NodeLinkSide otherSide = bDialer ? NodeLinkSide::Listener : NodeLinkSide::Dialer;
    return NodeProofsEqual(theirProof,
                           MakeNodeProof(secret, otherSide, strDialer, strListener, dialerNonce, listenerNonce));
}

CScriptedListener::CScriptedListener() : m_nFd(ListenOnLoopback(m_nPort))
{
}

CScriptedListener::~CScriptedListener()
{
    if (m_nFd >= 0)
        ::close(m_nFd);
}

CScriptedNode CScriptedListener::Accept()
{
    // Waits at most 10 * 1000 ms; on timeout or a poll error the caller gets an unconnected node,
    // not a block in accept4.
    pollfd ready{m_nFd, POLLIN, 0};
    if (::poll(&ready, 1, kReceiveTimeoutS * 1000) != 1)
        return CScriptedNode::Adopt(-1);
    return CScriptedNode::Adopt(::accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC));
}

CLinkProxy::CLinkProxy(uint16_t nTargetPort)
    : m_nTargetPort(nTargetPort),
      m_nListenFd(ListenOnLoopback(m_nPort)),
      m_nWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    m_thread = std::thread([this] { Run(); });
}

CLinkProxy::~CLinkProxy()
{
    // The flag goes up before the write, so the loop sees it as soon as the eventfd wakes its
    // poll. The descriptors are closed only after the join, since the thread uses them until then.
    m_bStop = true;
    const uint64_t nOne = 1;
    [[maybe_unused]] ssize_t nWritten = ::write(m_nWakeFd, &nOne, sizeof nOne);
    m_thread.join();
    ::close(m_nListenFd);
    ::close(m_nWakeFd);
}

// Only shuts the sockets down: poll then reports them to the proxy's thread, which closes them
// itself. Closing here would leave that thread holding dead descriptor numbers.
void CLinkProxy::Cut()
{
    std::lock_guard lock(m_mutex);
    for (int nFd : m_fds)
        ::shutdown(nFd, SHUT_RDWR);
}

void CLinkProxy::Run()
{
    std::map<int, int> partner; // each forwarded socket to the other end of its pair
    auto closePair = [&](int nFd) {
        // Copied before the erasures below, which remove the entry it comes from.
        const int nOther = partner[nFd];
        {
            // Both descriptors leave the list before they are closed, so Cut can't shut down a
            // number the system has since reused.
            std::lock_guard lock(m_mutex);
            m_fds.erase(std::remove_if(m_fds.begin(), m_fds.end(), [&](int n) { return n == nFd || n == nOther; }),
                        m_fds.end());
        }
        partner.erase(nFd);
        partner.erase(nOther);
        ::close(nFd);
        ::close(nOther);
    };
    std::vector<uint8_t> buffer(256 * 1024);
    while (!m_bStop) {
        // Rebuilt on each turn because pairs come and go; slots 0 and 1 are fixed, so forwarded
        // sockets start at index 2.
        std::vector<pollfd> fds{{m_nWakeFd, POLLIN, 0}, {m_nListenFd, POLLIN, 0}};
        for (const auto& [nFd, nOther] : partner)
            fds.push_back({nFd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        // Accepting comes before the forwarding loop, so a number freed by closePair in this pass
        // can't be taken by a new connection while fds still holds its old events.
        if (fds[1].revents & POLLIN) {
            const int nIn = ::accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            const int nOut = nIn >= 0 ? ConnectToLoopback(m_nTargetPort) : -1;
            if (nOut < 0) {
                if (nIn >= 0)
                    ::close(nIn);
            } else {
                partner[nIn] = nOut;
                partner[nOut] = nIn;
                std::lock_guard lock(m_mutex);
                m_fds.push_back(nIn);
                m_fds.push_back(nOut);
                ++m_nConnections;
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            // When both ends of a pair have events, handling the first may close both; the second
            // is then no longer in partner and is skipped.
            if (fds[i].revents == 0 || partner.count(fds[i].fd) == 0)
                continue;
            const ssize_t nRead = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
            bool bOk = nRead > 0;
            for (ssize_t nDone = 0; bOk && nDone < nRead;) {
                const ssize_t nWritten =
                    ::send(partner[fds[i].fd], buffer.data() + nDone, static_cast<size_t>(nRead - nDone), MSG_NOSIGNAL);
                bOk = nWritten > 0;
                nDone += std::max<ssize_t>(nWritten, 0);
            }
            if (!bOk)
                closePair(fds[i].fd);
        }
    }
    // closePair erases two entries, possibly including the next one, so the walk restarts from
    // begin each time.
    for (auto it = partner.begin(); it != partner.end(); it = partner.begin())
        closePair(it->first);
}
