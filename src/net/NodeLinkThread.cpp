#include "net/NodeLinkThread.h"

#include "net/NodeLinkAddress.h"
#include "net/QuietThread.h"
#include "net/SocketOptions.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint64_t kWakeId = 0;
constexpr uint64_t kListenId = 1;
constexpr int kMaxEventsPerWait = 64;
// Bytes read or written for one link per readiness report: enough to move a burst of 64 KiB frames
// in one go, little enough that the other links get their turn in the same pass.
constexpr size_t kReadBudgetBytes = 4u << 20;
constexpr size_t kWriteBudgetBytes = 4u << 20;
constexpr size_t kReadBufferBytes = 256u * 1024;
constexpr int kMaxWriteParts = 64;
// Connections taken that have not proved the secret yet. Only nodes connect here, a handful at a
// time; a flood of connections from elsewhere is closed as it comes, past this.
constexpr size_t kMaxPendingHandshakes = 64;
// The kernel's bound on unacknowledged data (and on a closed window) for a link, at the least.
constexpr int kMinUserTimeoutMs = 30000;
// How long the listening socket is not watched after an accept failed for a reason that would
// fail it again at once (descriptors exhausted).
constexpr int kAcceptPauseMs = 1000;
// The longest the loop sleeps without a deadline to watch: a bound, not a tick.
constexpr int kMaxWaitMs = 1000;

std::string ErrorText(int nError)
{
    return std::strerror(nError);
}

} // namespace

struct CNodeLinkThread::Node {
    uint64_t m_nIncarnation = 0;
    std::string m_strName;
    std::string m_strAddress;
    std::shared_ptr<NodeLinkShared> m_pShared;
    bool m_bDialer = false;     // this node's name is the smaller: it dials, the other listens
    Link* m_pUp = nullptr;      // the link that is up
    Link* m_pDialing = nullptr; // an attempt of ours, connecting or in its handshake
    uint64_t m_nGeneration = 0; // of the last link that came up
    int m_nBackoffMs = 0;
    Clock::time_point m_nextDial{};
};

struct CNodeLinkThread::Link {
    // One record or part of the handshake to write: its own bytes, then the shared frame if any.
    struct Out {
        std::vector<uint8_t> m_bytes;
        SharedFrame m_frame;
        size_t m_nCost = 0;      // counted in the node's queued bytes
        bool m_bMessage = false; // a node message (not the handshake or a heartbeat)
        size_t Size() const { return m_bytes.size() + (m_frame ? m_frame->size() : 0); }
    };

    explicit Link(const NodeLinkBounds& bounds) : m_reader(bounds) {}

    uint64_t m_nId = 0;
    int m_nFd = -1;
    bool m_bDialed = false;
    bool m_bConnecting = false;
    bool m_bUp = false;
    bool m_bClosed = false;
    Node* m_pNode = nullptr; // a dialed link's from the start; an accepted one's from its hello
    std::string m_strEndpoint;
    NodeNonce m_ownNonce{};
    NodeProof m_expectedProof{};
    bool m_bHelloIn = false;
    std::string m_strFailure; // why a handler stopped the reader: the other end was refused
    bool m_bQuiet = false;    // closed for the core's reasons: nothing is reported or logged
    CNodeLinkReader m_reader;
    std::deque<Out> m_out;
    size_t m_nOutOffset = 0; // bytes of the first item already written
    uint64_t m_nGeneration = 0;
    Clock::time_point m_deadline{}; // of the handshake
    Clock::time_point m_lastRead{};
    Clock::time_point m_lastWrite{};
    uint32_t m_nInterest = 0;
    bool m_bToWrite = false; // in m_toWrite for this pass
};

class CNodeLinkThread::CLinkSink : public CNodeLinkReader::Sink {
public:
    CLinkSink(CNodeLinkThread& thread, Link& link) : m_thread(thread), m_link(link) {}
    bool OnHello(const std::string& strName, const NodeNonce& nonce) override
    {
        return m_thread.OnHello(m_link, strName, nonce);
    }
    bool OnProof(const NodeProof& proof) override { return m_thread.OnProof(m_link, proof); }
    bool OnMessage(std::vector<uint8_t> header, SharedFrame frame) override
    {
        return m_thread.OnMessage(m_link, std::move(header), std::move(frame));
    }
    bool OnHeartbeat() override
    {
        if (!m_link.m_bUp)
            m_link.m_strFailure = "a heartbeat before the handshake";
        return m_link.m_bUp;
    }

private:
    CNodeLinkThread& m_thread;
    Link& m_link;
};

CNodeLinkThread::CNodeLinkThread(const NodeLinkSettings& settings, int nListenFd, CHandOff<NodeLinkReport>& toCore,
                                 const CWakeFd& coreWake, NodeLinkHubShared& hubShared)
    : m_settings(settings),
      m_nListenFd(nListenFd),
      m_toCore(toCore),
      m_coreWake(coreWake),
      m_hubShared(hubShared),
      m_nEpoll(::epoll_create1(EPOLL_CLOEXEC)),
      m_readBuffer(kReadBufferBytes)
{
    // The thread's log lines say nothing of the secret: it is only ever given to the HMAC.
    m_settings.m_log = nullptr;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kWakeId;
    ::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_wake.Fd(), &event);
    event.data.u64 = kListenId;
    ::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_nListenFd, &event);
    m_thread = StartQuietThread([this] { Run(); });
}

CNodeLinkThread::~CNodeLinkThread()
{
    m_bStop.store(true, std::memory_order_relaxed);
    m_wake.Signal();
    m_thread.join();
    for (auto& [nId, pLink] : m_links) {
        if (!pLink->m_bClosed)
            ::close(pLink->m_nFd);
    }
    ::close(m_nListenFd);
    ::close(m_nEpoll);
}

void CNodeLinkThread::Post(std::vector<NodeLinkCommand>& commands)
{
    if (m_fromCore.Append(commands))
        m_wake.Signal();
}

void CNodeLinkThread::Run()
{
    epoll_event ready[kMaxEventsPerWait];
    while (!m_bStop.load(std::memory_order_relaxed)) {
        const int nReady = ::epoll_wait(m_nEpoll, ready, kMaxEventsPerWait, WaitMs(Clock::now()));
        for (int i = 0; i < nReady; ++i) {
            const uint64_t nId = ready[i].data.u64;
            if (nId == kWakeId) {
                m_wake.Drain();
            } else if (nId == kListenId) {
                AcceptWaiting();
            } else {
                auto found = m_links.find(nId);
                if (found != m_links.end() && !found->second->m_bClosed)
                    OnReady(*found->second, ready[i].events);
            }
        }
        RunCommands();
        CheckTimes(Clock::now());
        if (m_bReadingHeld &&
            m_hubShared.m_nReportBacklogBytes.load(std::memory_order_relaxed) <= kMaxReportBacklogBytes / 2)
            HoldReading(false);
        // Closed links are freed only here, after every handler of the pass is done with them.
        std::erase_if(m_links, [](const auto& entry) { return entry.second->m_bClosed; });
        FlushReports();
    }
}

void CNodeLinkThread::RunCommands()
{
    m_fromCore.TakeAll(m_commands);
    for (NodeLinkCommand& command : m_commands) {
        switch (command.m_kind) {
        case NodeLinkCommand::Kind::SetNode:
            OnSetNode(command);
            break;
        case NodeLinkCommand::Kind::ForgetNode:
            OnForgetNode(command.m_nIncarnation);
            break;
        case NodeLinkCommand::Kind::Send:
            OnSend(command);
            break;
        case NodeLinkCommand::Kind::Resume:
            break; // the loop looks at the backlog after every pass
        }
    }
    m_commands.clear();
    for (auto& [nId, pLink] : m_links) {
        if (pLink->m_bToWrite && !pLink->m_bClosed) {
            pLink->m_bToWrite = false;
            WriteSome(*pLink);
        }
    }
}

void CNodeLinkThread::OnSetNode(NodeLinkCommand& command)
{
    auto found = m_nodes.find(command.m_nIncarnation);
    if (found != m_nodes.end()) {
        // A new address takes effect at the next dial; a link that is up stays up.
        found->second->m_strAddress = command.m_strAddress;
        return;
    }
    auto pNode = std::make_unique<Node>();
    pNode->m_nIncarnation = command.m_nIncarnation;
    pNode->m_strName = command.m_strNode;
    pNode->m_strAddress = command.m_strAddress;
    pNode->m_pShared = std::move(command.m_pShared);
    pNode->m_bDialer = m_settings.m_strNodeName < pNode->m_strName;
    pNode->m_nBackoffMs = m_settings.m_nDialBackoffMinMs;
    pNode->m_nextDial = Clock::now();
    m_nodesByName[pNode->m_strName] = pNode.get();
    m_nodes[command.m_nIncarnation] = std::move(pNode);
}

void CNodeLinkThread::OnForgetNode(uint64_t nIncarnation)
{
    auto found = m_nodes.find(nIncarnation);
    if (found == m_nodes.end())
        return;
    Node& node = *found->second;
    for (auto& [nId, pLink] : m_links) {
        if (pLink->m_pNode == &node && !pLink->m_bClosed) {
            pLink->m_pNode = nullptr; // nothing of a forgotten node is reported
            pLink->m_bQuiet = true;
            Close(*pLink, "node forgotten");
        }
    }
    auto byName = m_nodesByName.find(node.m_strName);
    if (byName != m_nodesByName.end() && byName->second == &node)
        m_nodesByName.erase(byName);
    m_nodes.erase(found);
}

void CNodeLinkThread::OnSend(NodeLinkCommand& command)
{
    auto found = m_nodes.find(command.m_nIncarnation);
    if (found == m_nodes.end())
        return; // forgotten: its counters went with it
    Node& node = *found->second;
    Link* pLink = node.m_pUp;
    if (pLink == nullptr || pLink->m_nGeneration != command.m_nGeneration) {
        // Sent on a link that has gone since: it must not reach the next one, out of its order.
        Unqueue(node, command.m_nBytes);
        node.m_pShared->m_nDroppedMessages.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Link::Out out;
    const auto prefix = EncodeNodeRecordPrefix(NodeRecordKind::Message, static_cast<uint32_t>(command.m_header.size()),
                                               command.m_frame ? static_cast<uint32_t>(command.m_frame->size()) : 0);
    out.m_bytes.reserve(prefix.size() + command.m_header.size());
    out.m_bytes.insert(out.m_bytes.end(), prefix.begin(), prefix.end());
    out.m_bytes.insert(out.m_bytes.end(), command.m_header.begin(), command.m_header.end());
    out.m_frame = std::move(command.m_frame);
    out.m_nCost = command.m_nBytes;
    out.m_bMessage = true;
    pLink->m_out.push_back(std::move(out));
    pLink->m_bToWrite = true;
}

void CNodeLinkThread::AcceptWaiting()
{
    while (true) {
        sockaddr_storage address{};
        socklen_t nLength = sizeof address;
        const int nFd =
            ::accept4(m_nListenFd, reinterpret_cast<sockaddr*>(&address), &nLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (nFd < 0) {
            const int nError = errno;
            if (nError == EINTR || nError == ECONNABORTED)
                continue;
            if (nError == EAGAIN || nError == EWOULDBLOCK)
                return;
            Refuse("node links: accept: " + ErrorText(nError));
            // Out of descriptors, say: the connection stays waiting and the socket readable, so
            // it is not watched for a while instead of being tried again at once, over and over.
            ::epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, m_nListenFd, nullptr);
            m_listenPausedUntil = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
            return;
        }
        size_t nPending = 0;
        for (const auto& [nId, pLink] : m_links)
            nPending += !pLink->m_bUp && !pLink->m_bClosed && !pLink->m_bDialed ? 1 : 0;
        const std::string strEndpoint = NodeAddressText(reinterpret_cast<const sockaddr*>(&address));
        if (nPending >= kMaxPendingHandshakes) {
            ::close(nFd);
            m_hubShared.m_nRefusedHandshakes.fetch_add(1, std::memory_order_relaxed);
            Refuse("node link from " + strEndpoint + " refused: too many handshakes in progress");
            continue;
        }
        Link& link = AddLink(nFd, false, Clock::now());
        link.m_strEndpoint = strEndpoint;
    }
}

void CNodeLinkThread::Dial(Node& node, Clock::time_point now)
{
    NodeAddress address;
    std::string strError;
    if (!ParseNodeAddress(node.m_strAddress, address, strError)) {
        m_hubShared.m_nFailedDials.fetch_add(1, std::memory_order_relaxed);
        Refuse("node link to " + node.m_strName + ": " + strError);
        ScheduleDial(node, now);
        return;
    }
    const int nFd = ::socket(address.m_address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nFd < 0) {
        m_hubShared.m_nFailedDials.fetch_add(1, std::memory_order_relaxed);
        Refuse("node link to " + node.m_strName + ": socket: " + ErrorText(errno));
        ScheduleDial(node, now);
        return;
    }
    Link& link = AddLink(nFd, true, now);
    if (link.m_bClosed) {
        ScheduleDial(node, now);
        return;
    }
    link.m_pNode = &node;
    link.m_strEndpoint = node.m_strAddress;
    node.m_pDialing = &link;
    if (::connect(nFd, reinterpret_cast<const sockaddr*>(&address.m_address), address.m_nLength) == 0) {
        link.m_bConnecting = false;
    } else if (errno == EINPROGRESS) {
        link.m_bConnecting = true;
    } else {
        Close(link, "connect: " + ErrorText(errno));
        return;
    }
    UpdateInterest(link);
}

CNodeLinkThread::Link& CNodeLinkThread::AddLink(int nFd, bool bDialed, Clock::time_point now)
{
    NetLimits limits;
    // The heartbeats keep a link busy, so keepalive only speaks when they cannot get through. The
    // bound on unacknowledged data is longer than the heartbeats' deadline: a node whose core is
    // behind stops reading (its window closes) and must not be taken for a dead one by the kernel.
    limits.m_nKeepAliveIdleS = std::max(1, m_settings.m_nDeadAfterMs / 3000);
    limits.m_nKeepAliveIntervalS = 1;
    limits.m_nKeepAliveCount = 3;
    limits.m_nUserTimeoutMs = std::max(m_settings.m_nDeadAfterMs, kMinUserTimeoutMs);
    SetUpPeerSocket(nFd, limits);

    auto pLink = std::make_unique<Link>(m_settings.m_bounds);
    Link& link = *pLink;
    link.m_nId = m_nNextLinkId++;
    link.m_nFd = nFd;
    link.m_bDialed = bDialed;
    link.m_deadline = now + std::chrono::milliseconds(m_settings.m_nHandshakeTimeoutMs);
    link.m_lastRead = now;
    link.m_lastWrite = now;
    m_links[link.m_nId] = std::move(pLink);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = link.m_nId;
    link.m_nInterest = event.events;
    ::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, nFd, &event);
    if (!MakeNodeNonce(link.m_ownNonce)) {
        Close(link, "no random nonce: " + ErrorText(errno));
        return link;
    }
    QueueBytes(link, EncodeNodeHello(m_settings.m_strNodeName, link.m_ownNonce));
    UpdateInterest(link);
    return link;
}

void CNodeLinkThread::OnReady(Link& link, uint32_t nEvents)
{
    if (link.m_bConnecting) {
        if ((nEvents & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0)
            return;
        FinishConnect(link);
        if (link.m_bClosed || link.m_bConnecting)
            return;
        WriteSome(link);
        return;
    }
    const bool bHangUp = (nEvents & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0;
    if ((nEvents & EPOLLIN) != 0 || bHangUp)
        ReadSome(link);
    if ((nEvents & EPOLLOUT) != 0 && !link.m_bClosed)
        WriteSome(link);
}

void CNodeLinkThread::FinishConnect(Link& link)
{
    int nError = 0;
    socklen_t nLength = sizeof nError;
    if (::getsockopt(link.m_nFd, SOL_SOCKET, SO_ERROR, &nError, &nLength) != 0)
        nError = errno;
    if (nError != 0) {
        Close(link, "connect: " + ErrorText(nError));
        return;
    }
    link.m_bConnecting = false;
    UpdateInterest(link);
}

void CNodeLinkThread::ReadSome(Link& link)
{
    CLinkSink sink(*this, link);
    size_t nBudget = kReadBudgetBytes;
    while (nBudget > 0 && !link.m_bClosed) {
        const ssize_t nRead = ::recv(link.m_nFd, m_readBuffer.data(), std::min(nBudget, m_readBuffer.size()), 0);
        if (nRead > 0) {
            link.m_lastRead = Clock::now();
            if (link.m_pNode != nullptr)
                link.m_pNode->m_pShared->m_nBytesIn.fetch_add(static_cast<uint64_t>(nRead), std::memory_order_relaxed);
            if (!link.m_reader.Feed(m_readBuffer.data(), static_cast<size_t>(nRead), sink)) {
                if (!link.m_bClosed)
                    Close(link, !link.m_strFailure.empty() ? link.m_strFailure : std::string(link.m_reader.Error()));
                return;
            }
            nBudget -= static_cast<size_t>(nRead);
            if (m_bReadingHeld)
                return;
            continue;
        }
        if (nRead == 0) {
            Close(link, "closed by the other node");
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            Close(link, "recv: " + ErrorText(errno));
        return;
    }
}

bool CNodeLinkThread::OnHello(Link& link, const std::string& strName, const NodeNonce& nonce)
{
    if (link.m_bDialed) {
        if (strName != link.m_pNode->m_strName) {
            link.m_strFailure = "a different node answered at its address";
            return false;
        }
    } else {
        if (strName == m_settings.m_strNodeName) {
            link.m_strFailure = "the other end has this node's own name";
            return false;
        }
        auto found = m_nodesByName.find(strName);
        if (found == m_nodesByName.end()) {
            link.m_strFailure = "it names no node known here";
            return false;
        }
        if (found->second->m_bDialer) {
            link.m_strFailure = "it dialed, but this node dials it";
            return false;
        }
        link.m_pNode = found->second;
    }
    link.m_bHelloIn = true;
    const std::string& strSelf = m_settings.m_strNodeName;
    const std::string& strDialer = link.m_bDialed ? strSelf : strName;
    const std::string& strListener = link.m_bDialed ? strName : strSelf;
    const NodeNonce& dialerNonce = link.m_bDialed ? link.m_ownNonce : nonce;
    const NodeNonce& listenerNonce = link.m_bDialed ? nonce : link.m_ownNonce;
    const NodeLinkSide ownSide = link.m_bDialed ? NodeLinkSide::Dialer : NodeLinkSide::Listener;
    const NodeLinkSide otherSide = link.m_bDialed ? NodeLinkSide::Listener : NodeLinkSide::Dialer;
    const NodeProof proof =
        MakeNodeProof(m_settings.m_secret, ownSide, strDialer, strListener, dialerNonce, listenerNonce);
    link.m_expectedProof =
        MakeNodeProof(m_settings.m_secret, otherSide, strDialer, strListener, dialerNonce, listenerNonce);
    QueueBytes(link, std::vector<uint8_t>(proof.begin(), proof.end()));
    return true;
}

bool CNodeLinkThread::OnProof(Link& link, const NodeProof& proof)
{
    if (!NodeProofsEqual(proof, link.m_expectedProof)) {
        link.m_strFailure = "it did not prove the cluster secret";
        return false;
    }
    BringUp(link);
    return true;
}

bool CNodeLinkThread::OnMessage(Link& link, std::vector<uint8_t> header, SharedFrame frame)
{
    if (!link.m_bUp || link.m_pNode == nullptr) {
        link.m_strFailure = "a message before the handshake";
        return false;
    }
    NodeLinkShared& shared = *link.m_pNode->m_pShared;
    shared.m_nMessagesIn.fetch_add(1, std::memory_order_relaxed);
    if (frame)
        shared.m_nFramesIn.fetch_add(1, std::memory_order_relaxed);
    const size_t nCost = kReportOverheadBytes + header.size() + (frame ? frame->size() : 0);
    if (m_hubShared.m_nReportBacklogBytes.fetch_add(nCost, std::memory_order_relaxed) + nCost > kMaxReportBacklogBytes)
        HoldReading(true);
    NodeLinkReport report;
    report.m_kind = NodeLinkReport::Kind::Message;
    report.m_nIncarnation = link.m_pNode->m_nIncarnation;
    report.m_nGeneration = link.m_nGeneration;
    report.m_header = std::move(header);
    report.m_frame = std::move(frame);
    Report(std::move(report));
    return true;
}

void CNodeLinkThread::BringUp(Link& link)
{
    Node& node = *link.m_pNode;
    if (node.m_pDialing == &link)
        node.m_pDialing = nullptr;
    if (node.m_pUp != nullptr && node.m_pUp != &link)
        Close(*node.m_pUp, "replaced by a new link from the node");
    link.m_bUp = true;
    link.m_nGeneration = ++node.m_nGeneration;
    node.m_pUp = &link;
    node.m_nBackoffMs = m_settings.m_nDialBackoffMinMs;
    NodeLinkReport up;
    up.m_kind = NodeLinkReport::Kind::Up;
    up.m_nIncarnation = node.m_nIncarnation;
    up.m_nGeneration = link.m_nGeneration;
    Report(std::move(up));
    NodeLinkReport notice;
    notice.m_kind = NodeLinkReport::Kind::Notice;
    notice.m_strText =
        "node link to " + node.m_strName + " up (" + (link.m_bDialed ? "dialed " : "from ") + link.m_strEndpoint + ")";
    Report(std::move(notice));
}

void CNodeLinkThread::QueueBytes(Link& link, std::vector<uint8_t> bytes)
{
    Link::Out out;
    out.m_bytes = std::move(bytes);
    link.m_out.push_back(std::move(out));
    link.m_bToWrite = true;
}

void CNodeLinkThread::WriteSome(Link& link)
{
    if (link.m_bConnecting || link.m_bClosed)
        return;
    size_t nBudget = kWriteBudgetBytes;
    while (!link.m_out.empty() && nBudget > 0) {
        iovec parts[kMaxWriteParts];
        int nParts = 0;
        size_t nOffset = link.m_nOutOffset; // of the front record, already written
        // The record's own bytes, then each piece of its frame; the front record's written part is
        // passed over. A record may end up cut at the last part: the rest goes in the next call.
        const auto add = [&](std::span<const uint8_t> bytes) {
            if (nOffset >= bytes.size()) {
                nOffset -= bytes.size();
                return;
            }
            if (nParts < kMaxWriteParts)
                parts[nParts++] = {const_cast<uint8_t*>(bytes.data()) + nOffset, bytes.size() - nOffset};
            nOffset = 0;
        };
        for (auto it = link.m_out.begin(); it != link.m_out.end() && nParts < kMaxWriteParts; ++it) {
            add(it->m_bytes);
            for (size_t i = 0; it->m_frame && i < it->m_frame->PieceCount(); ++i)
                add(it->m_frame->Piece(i));
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<size_t>(nParts);
        // MSG_NOSIGNAL: a node that has gone away gives EPIPE here instead of killing the process.
        const ssize_t nWritten = ::sendmsg(link.m_nFd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (nWritten < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                Close(link, "send: " + ErrorText(errno));
            break;
        }
        link.m_lastWrite = Clock::now();
        size_t nLeft = static_cast<size_t>(nWritten);
        nBudget -= std::min(nBudget, nLeft);
        NodeLinkShared* pShared = link.m_pNode != nullptr ? link.m_pNode->m_pShared.get() : nullptr;
        if (pShared != nullptr)
            pShared->m_nBytesOut.fetch_add(nLeft, std::memory_order_relaxed);
        while (nLeft > 0) {
            Link::Out& front = link.m_out.front();
            const size_t nRest = front.Size() - link.m_nOutOffset;
            if (nLeft < nRest) {
                link.m_nOutOffset += nLeft;
                break;
            }
            nLeft -= nRest;
            link.m_nOutOffset = 0;
            if (pShared != nullptr && front.m_bMessage) {
                Unqueue(*link.m_pNode, front.m_nCost);
                pShared->m_nMessagesOut.fetch_add(1, std::memory_order_relaxed);
                if (front.m_frame)
                    pShared->m_nFramesOut.fetch_add(1, std::memory_order_relaxed);
            }
            link.m_out.pop_front();
        }
    }
    if (!link.m_bClosed)
        UpdateInterest(link);
}

void CNodeLinkThread::UpdateInterest(Link& link)
{
    uint32_t nInterest = EPOLLRDHUP;
    if (!m_bReadingHeld || !link.m_bUp)
        nInterest |= EPOLLIN;
    if (link.m_bConnecting || !link.m_out.empty())
        nInterest |= EPOLLOUT;
    if (nInterest == link.m_nInterest)
        return;
    epoll_event event{};
    event.events = nInterest;
    event.data.u64 = link.m_nId;
    if (::epoll_ctl(m_nEpoll, EPOLL_CTL_MOD, link.m_nFd, &event) == 0)
        link.m_nInterest = nInterest;
}

void CNodeLinkThread::CheckTimes(Clock::time_point now)
{
    const auto heartbeat = std::chrono::milliseconds(m_settings.m_nHeartbeatMs);
    const auto deadAfter = std::chrono::milliseconds(m_settings.m_nDeadAfterMs);
    for (auto& [nId, pLink] : m_links) {
        Link& link = *pLink;
        if (link.m_bClosed)
            continue;
        if (!link.m_bUp) {
            if (now >= link.m_deadline)
                Close(link, "no handshake within its deadline");
            continue;
        }
        // While reading is held the other node's heartbeats wait in the socket: its silence then
        // says nothing.
        if (!m_bReadingHeld && now - link.m_lastRead >= deadAfter) {
            Close(link, "nothing from the other node within its deadline");
            continue;
        }
        if (link.m_out.empty() && now - link.m_lastWrite >= heartbeat) {
            const auto prefix = EncodeNodeRecordPrefix(NodeRecordKind::Heartbeat, 0, 0);
            QueueBytes(link, std::vector<uint8_t>(prefix.begin(), prefix.end()));
            link.m_bToWrite = false;
            WriteSome(link);
        }
    }
    if (m_listenPausedUntil && now >= *m_listenPausedUntil) {
        m_listenPausedUntil.reset();
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kListenId;
        ::epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, m_nListenFd, &event);
    }
    for (auto& [nIncarnation, pNode] : m_nodes) {
        Node& node = *pNode;
        if (node.m_bDialer && node.m_pUp == nullptr && node.m_pDialing == nullptr && now >= node.m_nextDial)
            Dial(node, now);
    }
}

int CNodeLinkThread::WaitMs(Clock::time_point now) const
{
    Clock::time_point next = now + std::chrono::milliseconds(kMaxWaitMs);
    const auto heartbeat = std::chrono::milliseconds(m_settings.m_nHeartbeatMs);
    const auto deadAfter = std::chrono::milliseconds(m_settings.m_nDeadAfterMs);
    for (const auto& [nId, pLink] : m_links) {
        const Link& link = *pLink;
        if (link.m_bClosed)
            return 0;
        if (link.m_bToWrite)
            return 0;
        if (!link.m_bUp) {
            next = std::min(next, link.m_deadline);
            continue;
        }
        next = std::min(next, link.m_lastRead + deadAfter);
        if (link.m_out.empty())
            next = std::min(next, link.m_lastWrite + heartbeat);
    }
    for (const auto& [nIncarnation, pNode] : m_nodes) {
        if (pNode->m_bDialer && pNode->m_pUp == nullptr && pNode->m_pDialing == nullptr)
            next = std::min(next, pNode->m_nextDial);
    }
    if (m_listenPausedUntil)
        next = std::min(next, *m_listenPausedUntil);
    if (next <= now)
        return 0;
    // Rounded up, so the loop does not wake just before a deadline and spin until it.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
}

void CNodeLinkThread::Close(Link& link, const std::string& strReason)
{
    if (link.m_bClosed)
        return;
    link.m_bClosed = true;
    ::epoll_ctl(m_nEpoll, EPOLL_CTL_DEL, link.m_nFd, nullptr);
    ::close(link.m_nFd);
    Node* pNode = link.m_pNode;
    for (const Link::Out& out : link.m_out) {
        if (pNode != nullptr && out.m_bMessage) {
            Unqueue(*pNode, out.m_nCost);
            pNode->m_pShared->m_nDroppedMessages.fetch_add(1, std::memory_order_relaxed);
        }
    }
    link.m_out.clear();
    const Clock::time_point now = Clock::now();
    if (link.m_bQuiet)
        return;
    if (pNode == nullptr) {
        m_hubShared.m_nRefusedHandshakes.fetch_add(1, std::memory_order_relaxed);
        Refuse("node link from " + link.m_strEndpoint + " refused: " + strReason);
        return;
    }
    if (pNode->m_pUp == &link) {
        pNode->m_pUp = nullptr;
        NodeLinkReport down;
        down.m_kind = NodeLinkReport::Kind::Down;
        down.m_nIncarnation = pNode->m_nIncarnation;
        down.m_nGeneration = link.m_nGeneration;
        down.m_strText = strReason;
        Report(std::move(down));
        NodeLinkReport notice;
        notice.m_kind = NodeLinkReport::Kind::Notice;
        notice.m_strText = "node link to " + pNode->m_strName + " down: " + strReason;
        Report(std::move(notice));
        if (pNode->m_bDialer)
            ScheduleDial(*pNode, now);
        return;
    }
    // A link taken here that closes before it is up never proved the secret, whoever closed it (a
    // dialer that found our proof wrong closes without a word); a dialed one was refused when its
    // hello or proof was found wrong here.
    if (!link.m_bUp && (!link.m_bDialed || !link.m_strFailure.empty()))
        m_hubShared.m_nRefusedHandshakes.fetch_add(1, std::memory_order_relaxed);
    if (pNode->m_pDialing == &link) {
        pNode->m_pDialing = nullptr;
        m_hubShared.m_nFailedDials.fetch_add(1, std::memory_order_relaxed);
        Refuse("node link to " + pNode->m_strName + " at " + link.m_strEndpoint + " failed: " + strReason);
        ScheduleDial(*pNode, now);
        return;
    }
    if (!link.m_bUp)
        Refuse("node link from " + pNode->m_strName + " at " + link.m_strEndpoint + " refused: " + strReason);
}

void CNodeLinkThread::ScheduleDial(Node& node, Clock::time_point now)
{
    node.m_nextDial = now + std::chrono::milliseconds(node.m_nBackoffMs);
    node.m_nBackoffMs = std::min(node.m_nBackoffMs * 2, m_settings.m_nDialBackoffMaxMs);
}

// The core's thread adds to the queue, this one takes away: only a take can bring it under the
// low mark, so this is where a busy link is found to have caught up.
void CNodeLinkThread::Unqueue(Node& node, size_t nBytes)
{
    NodeLinkShared& shared = *node.m_pShared;
    // Sequentially consistent: see CNodeLinkHub::ConfirmIdle.
    const size_t nLeft = shared.m_nQueuedBytes.fetch_sub(nBytes, std::memory_order_seq_cst) - nBytes;
    if (nLeft >= NodeLinkIdleBytes(m_settings) || !shared.m_bBusy.load(std::memory_order_seq_cst) ||
        !shared.m_bBusy.exchange(false, std::memory_order_seq_cst))
        return;
    NodeLinkReport report;
    report.m_kind = NodeLinkReport::Kind::Idle;
    report.m_nIncarnation = node.m_nIncarnation;
    Report(std::move(report));
}

void CNodeLinkThread::Report(NodeLinkReport report)
{
    m_reports.push_back(std::move(report));
}

void CNodeLinkThread::Refuse(const std::string& strText)
{
    NodeLinkReport report;
    report.m_kind = NodeLinkReport::Kind::Refusal;
    report.m_strText = strText;
    Report(std::move(report));
}

void CNodeLinkThread::FlushReports()
{
    if (m_toCore.Append(m_reports))
        m_coreWake.Signal();
}

void CNodeLinkThread::HoldReading(bool bHold)
{
    if (m_bReadingHeld == bHold)
        return;
    m_bReadingHeld = bHold;
    m_hubShared.m_bReadingHeld.store(bHold, std::memory_order_relaxed);
    const Clock::time_point now = Clock::now();
    for (auto& [nId, pLink] : m_links) {
        if (pLink->m_bClosed)
            continue;
        if (!bHold)
            pLink->m_lastRead = now; // the wait was ours, not the other node's
        UpdateInterest(*pLink);
    }
}
