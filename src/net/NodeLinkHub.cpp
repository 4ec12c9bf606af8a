#include "net/NodeLinkHub.h"

#include "net/NetLog.h"
#include "net/NodeLinkAddress.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Reports handled per wake-up of the core's thread before the event loop gets its turn again.
constexpr size_t kReportsPerWake = 2048;
// Sends held for one hand-over at most (commands, bytes); past either they go at once, so that a
// core that sends a great deal in one event does not hold it all back.
constexpr size_t kMaxStagedCommands = 256;
constexpr size_t kMaxStagedBytes = 1u << 20;
// Links wait in the kernel while the thread takes them; nodes are few.
constexpr int kListenBacklog = 64;

// A listening socket on the address, non-blocking; -1 and strError on failure.
int ListenOn(const NodeAddress& address, std::string& strError)
{
    const int nFd = ::socket(address.m_address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (nFd < 0) {
        strError = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    const int nOne = 1;
    if (::setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne) != 0) {
        strError = std::string("setsockopt SO_REUSEADDR: ") + std::strerror(errno);
        ::close(nFd);
        return -1;
    }
    if (address.m_address.ss_family == AF_INET6 &&
        ::setsockopt(nFd, IPPROTO_IPV6, IPV6_V6ONLY, &nOne, sizeof nOne) != 0) {
        strError = std::string("setsockopt IPV6_V6ONLY: ") + std::strerror(errno);
        ::close(nFd);
        return -1;
    }
    if (::bind(nFd, reinterpret_cast<const sockaddr*>(&address.m_address), address.m_nLength) != 0) {
        strError = std::string("bind: ") + std::strerror(errno);
        ::close(nFd);
        return -1;
    }
    if (::listen(nFd, kListenBacklog) != 0) {
        strError = std::string("listen: ") + std::strerror(errno);
        ::close(nFd);
        return -1;
    }
    return nFd;
}

} // namespace

CNodeLinkHub::CNodeLinkHub(CNodeLinkEvents& events, NodeLinkSettings settings)
    : m_events(events),
      m_settings(std::move(settings)),
      m_pHubShared(std::make_unique<NodeLinkHubShared>()),
      m_pToCore(std::make_unique<CHandOff<NodeLinkReport>>())
{
    m_refusalLog.SetSink([this](const std::string& strLine) { Log(strLine); });
}

CNodeLinkHub::~CNodeLinkHub()
{
    m_pThread.reset(); // joins the thread, which closes every link
    m_pNotifier.reset();
}

bool CNodeLinkHub::Start(std::string& strError)
{
    if (m_pThread) {
        strError = "node links already started";
        return false;
    }
    if (m_settings.m_strNodeName.empty() || m_settings.m_strNodeName.size() > kMaxNodeNameBytes) {
        strError = "the node name must have 1 to " + std::to_string(kMaxNodeNameBytes) + " bytes";
        return false;
    }
    if (m_settings.m_secret.empty()) {
        strError = "the cluster secret is empty";
        return false;
    }
    NodeAddress address;
    std::string strParseError;
    if (!ParseNodeAddress(m_settings.m_strListen, address, strParseError)) {
        strError = strParseError;
        return false;
    }
    std::string strListenError;
    const int nFd = ListenOn(address, strListenError);
    if (nFd < 0) {
        strError = strListenError;
        return false;
    }
    sockaddr_storage bound{};
    socklen_t nLength = sizeof bound;
    if (::getsockname(nFd, reinterpret_cast<sockaddr*>(&bound), &nLength) == 0) {
        m_strListenAddress = NodeAddressText(reinterpret_cast<const sockaddr*>(&bound));
        m_nListenPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port)
                                                    : ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    }
    m_pNotifier = std::make_unique<QSocketNotifier>(m_wake.Fd(), QSocketNotifier::Read);
    QObject::connect(m_pNotifier.get(), &QSocketNotifier::activated, m_pNotifier.get(), [this] { OnWake(); });
    m_pThread = std::make_unique<CNodeLinkThread>(m_settings, nFd, *m_pToCore, m_wake, *m_pHubShared);
    // Nodes set before the start: the thread hears of them now.
    for (const auto& [strName, node] : m_nodes) {
        NodeLinkCommand command;
        command.m_kind = NodeLinkCommand::Kind::SetNode;
        command.m_nIncarnation = node.m_nIncarnation;
        command.m_strNode = strName;
        command.m_strAddress = node.m_strAddress;
        command.m_pShared = node.m_pShared;
        Post(std::move(command));
    }
    return true;
}

void CNodeLinkHub::SetNodeAddress(const std::string& strNode, const std::string& strAddress)
{
    if (strNode == m_settings.m_strNodeName || strNode.empty() || strNode.size() > kMaxNodeNameBytes)
        return; // this node, or a name no hello could carry
    auto [it, bNew] = m_nodes.try_emplace(strNode);
    Node& node = it->second;
    if (!bNew && node.m_strAddress == strAddress)
        return;
    node.m_strAddress = strAddress;
    NodeLinkCommand command;
    command.m_kind = NodeLinkCommand::Kind::SetNode;
    if (bNew) {
        node.m_nIncarnation = m_nNextIncarnation++;
        node.m_pShared = std::make_shared<NodeLinkShared>();
        m_names[node.m_nIncarnation] = strNode;
        command.m_strNode = strNode;
        command.m_pShared = node.m_pShared;
    }
    command.m_nIncarnation = node.m_nIncarnation;
    command.m_strAddress = strAddress;
    Post(std::move(command));
}

void CNodeLinkHub::ForgetNode(const std::string& strNode)
{
    auto found = m_nodes.find(strNode);
    if (found == m_nodes.end())
        return;
    NodeLinkCommand command;
    command.m_kind = NodeLinkCommand::Kind::ForgetNode;
    command.m_nIncarnation = found->second.m_nIncarnation;
    m_names.erase(found->second.m_nIncarnation);
    m_nodes.erase(found);
    Post(std::move(command));
}

bool CNodeLinkHub::Send(const std::string& strNode, const NodeMessage& message)
{
    auto found = m_nodes.find(strNode);
    if (found == m_nodes.end() || !found->second.m_bUp)
        return false;
    Node& node = found->second;
    const size_t nFrameBytes = message.m_frame ? message.m_frame->size() : 0;
    // What the other node would refuse ends the link there; refused here, it costs one message.
    if (message.m_header.size() > m_settings.m_bounds.m_nMaxHeaderBytes ||
        nFrameBytes > m_settings.m_bounds.m_nMaxFrameBytes || (nFrameBytes != 0 && nFrameBytes < kFramePrefixBytes))
        return false;
    const size_t nBytes = kNodeRecordPrefixBytes + message.m_header.size() + nFrameBytes;
    // The core's thread is the only one that adds, so the check and the add cannot be overtaken.
    if (node.m_pShared->m_nQueuedBytes.load(std::memory_order_relaxed) + nBytes > m_settings.m_nMaxQueueBytes)
        return false;
    const size_t nQueued = node.m_pShared->m_nQueuedBytes.fetch_add(nBytes, std::memory_order_acq_rel) + nBytes;
    // Set before the thread can take the bytes that passed the mark: it then reports the fall.
    const bool bNowBusy = !node.m_bBusy && nQueued >= NodeLinkBusyBytes(m_settings);
    if (bNowBusy) {
        node.m_bBusy = true;
        node.m_bBusyTold = true;
        node.m_pShared->m_bBusy.store(true, std::memory_order_release);
    }
    NodeLinkCommand command;
    command.m_kind = NodeLinkCommand::Kind::Send;
    command.m_nIncarnation = node.m_nIncarnation;
    command.m_nGeneration = node.m_nGeneration;
    command.m_nBytes = nBytes;
    command.m_header = message.m_header;
    command.m_frame = nFrameBytes != 0 ? message.m_frame : nullptr;
    Post(std::move(command));
    // Told at once, inside the core's event: every message it sends while the word waits in the
    // event loop is one more the link must hold (last: the core may forget the node in it).
    if (bNowBusy)
        m_events.OnNodeLinkBusy(strNode, true);
    return true;
}

bool CNodeLinkHub::IsUp(const std::string& strNode) const
{
    auto found = m_nodes.find(strNode);
    return found != m_nodes.end() && found->second.m_bUp;
}

NodeLinkHubFigures CNodeLinkHub::Figures() const
{
    NodeLinkHubFigures figures;
    figures.m_strListenAddress = m_strListenAddress;
    figures.m_nRefusedHandshakes = m_pHubShared->m_nRefusedHandshakes.load(std::memory_order_relaxed);
    figures.m_nFailedDials = m_pHubShared->m_nFailedDials.load(std::memory_order_relaxed);
    figures.m_nBacklogBytes = m_pHubShared->m_nReportBacklogBytes.load(std::memory_order_relaxed);
    figures.m_bReadingHeld = m_pHubShared->m_bReadingHeld.load(std::memory_order_relaxed);
    for (const auto& [strName, node] : m_nodes) {
        const NodeLinkShared& shared = *node.m_pShared;
        NodeLinkFigures link;
        link.m_strNode = strName;
        link.m_strAddress = node.m_strAddress;
        link.m_bUp = node.m_bUp;
        link.m_nBytesOut = shared.m_nBytesOut.load(std::memory_order_relaxed);
        link.m_nBytesIn = shared.m_nBytesIn.load(std::memory_order_relaxed);
        link.m_nMessagesOut = shared.m_nMessagesOut.load(std::memory_order_relaxed);
        link.m_nMessagesIn = shared.m_nMessagesIn.load(std::memory_order_relaxed);
        link.m_nFramesOut = shared.m_nFramesOut.load(std::memory_order_relaxed);
        link.m_nFramesIn = shared.m_nFramesIn.load(std::memory_order_relaxed);
        link.m_nUps = node.m_nUps;
        link.m_nReconnects = node.m_nUps > 0 ? node.m_nUps - 1 : 0;
        link.m_nDroppedMessages = shared.m_nDroppedMessages.load(std::memory_order_relaxed);
        link.m_nQueuedBytes = shared.m_nQueuedBytes.load(std::memory_order_relaxed);
        link.m_bBusy = node.m_bBusyTold;
        figures.m_links.push_back(std::move(link));
    }
    return figures;
}

void CNodeLinkHub::HandleReports()
{
    OnWake();
}

void CNodeLinkHub::Post(NodeLinkCommand command)
{
    if (!m_pThread)
        return; // not started: Start hands over the nodes, and no link is up to send on
    const bool bSend = command.m_kind == NodeLinkCommand::Kind::Send;
    m_nStagedBytes += command.m_nBytes;
    m_staged.push_back(std::move(command));
    // Nodes set and forgotten go at once (behind what was staged before them): the thread acts on
    // them without waiting for the core's event to end.
    if (!bSend || m_staged.size() >= kMaxStagedCommands || m_nStagedBytes >= kMaxStagedBytes) {
        Flush();
    } else if (!m_bFlushQueued) {
        // After the core's current event: what it sends in one event costs the thread one lock
        // and at most one wake-up.
        m_bFlushQueued = true;
        QMetaObject::invokeMethod(
            m_pNotifier.get(),
            [this] {
                m_bFlushQueued = false;
                Flush();
            },
            Qt::QueuedConnection);
    }
}

void CNodeLinkHub::Flush()
{
    m_nStagedBytes = 0;
    if (!m_staged.empty() && m_pThread)
        m_pThread->Post(m_staged);
}

// The thread saw the queue fall under the low mark, but the core may have sent more since: then
// it stays busy, and the thread is asked to say so again when it next falls. Whichever of the two
// takes the flag back reports the fall, so it is neither lost nor said twice.
void CNodeLinkHub::ConfirmIdle(Node& node, const std::string& strNode)
{
    // Sequentially consistent, here and where the thread takes bytes off: this side sets the mark
    // and then looks at the queue, the thread takes from the queue and then looks at the mark.
    // With weaker orders each may see the other's old value (on x86 a plain store can wait behind
    // the load that follows it), both leave the telling to the other, and the link stays busy.
    NodeLinkShared& shared = *node.m_pShared;
    const size_t nIdleBytes = NodeLinkIdleBytes(m_settings);
    if (shared.m_nQueuedBytes.load(std::memory_order_seq_cst) >= nIdleBytes) {
        shared.m_bBusy.store(true, std::memory_order_seq_cst);
        if (shared.m_nQueuedBytes.load(std::memory_order_seq_cst) >= nIdleBytes ||
            !shared.m_bBusy.exchange(false, std::memory_order_seq_cst))
            return;
    }
    NotBusy(node, strNode);
}

void CNodeLinkHub::NotBusy(Node& node, const std::string& strNode)
{
    node.m_bBusy = false;
    if (!node.m_bBusyTold)
        return;
    node.m_bBusyTold = false;
    m_events.OnNodeLinkBusy(strNode, false);
}

void CNodeLinkHub::OnWake()
{
    m_wake.Drain();
    std::vector<NodeLinkReport> taken;
    m_pToCore->TakeAll(taken);
    for (NodeLinkReport& report : taken)
        m_backlog.push_back(std::move(report));
    for (size_t n = 0; n < kReportsPerWake && !m_backlog.empty(); ++n) {
        NodeLinkReport report = std::move(m_backlog.front());
        m_backlog.pop_front();
        if (report.m_kind == NodeLinkReport::Kind::Message)
            m_pHubShared->m_nReportBacklogBytes.fetch_sub(CNodeLinkThread::kReportOverheadBytes +
                                                              report.m_header.size() +
                                                              (report.m_frame ? report.m_frame->size() : 0),
                                                          std::memory_order_relaxed);
        Dispatch(report);
    }
    Flush();
    if (!m_backlog.empty())
        m_wake.Signal(); // the rest after the loop's other events
    if (m_pHubShared->m_bReadingHeld.load(std::memory_order_relaxed) &&
        m_pHubShared->m_nReportBacklogBytes.load(std::memory_order_relaxed) <=
            CNodeLinkThread::kMaxReportBacklogBytes / 2) {
        NodeLinkCommand command;
        command.m_kind = NodeLinkCommand::Kind::Resume;
        Post(std::move(command));
    }
}

void CNodeLinkHub::Dispatch(NodeLinkReport& report)
{
    switch (report.m_kind) {
    case NodeLinkReport::Kind::Notice:
        Log(report.m_strText);
        return;
    case NodeLinkReport::Kind::Refusal:
        m_refusalLog.Write(report.m_strText);
        return;
    default:
        break;
    }
    auto name = m_names.find(report.m_nIncarnation);
    if (name == m_names.end())
        return; // forgotten: nothing of it is reported
    // Copied: the core may forget the node inside the event.
    const std::string strNode = name->second;
    Node& node = m_nodes.at(strNode);
    switch (report.m_kind) {
    case NodeLinkReport::Kind::Up:
        if (node.m_bUp) {
            // Replaced on the thread, whose Down for the old link comes first; kept for safety.
            node.m_bUp = false;
            node.m_bBusy = false;
            node.m_bBusyTold = false;
            node.m_pShared->m_bBusy.store(false, std::memory_order_release);
            m_events.OnNodeLinkDown(strNode, "replaced by a new link from the node");
            if (m_names.count(report.m_nIncarnation) == 0)
                return;
        }
        node.m_bUp = true;
        node.m_nGeneration = report.m_nGeneration;
        ++node.m_nUps;
        m_events.OnNodeLinkUp(strNode);
        return;
    case NodeLinkReport::Kind::Down:
        if (!node.m_bUp || node.m_nGeneration != report.m_nGeneration)
            return;
        node.m_bUp = false;
        // Down clears it for the core; the queue it counted is the thread's to drop, and the next
        // link starts from what is left of it.
        node.m_bBusy = false;
        node.m_bBusyTold = false;
        node.m_pShared->m_bBusy.store(false, std::memory_order_release);
        m_events.OnNodeLinkDown(strNode, report.m_strText.c_str());
        return;
    case NodeLinkReport::Kind::Idle:
        if (node.m_bBusy)
            ConfirmIdle(node, strNode);
        return;
    case NodeLinkReport::Kind::Message: {
        if (!node.m_bUp || node.m_nGeneration != report.m_nGeneration)
            return;
        NodeMessage message;
        message.m_header = std::move(report.m_header);
        message.m_frame = std::move(report.m_frame);
        m_events.OnNodeMessage(strNode, message);
        return;
    }
    default:
        return;
    }
}

void CNodeLinkHub::Log(const std::string& strLine)
{
    if (m_settings.m_log)
        m_settings.m_log(strLine);
    else
        NetWarning(strLine);
}
