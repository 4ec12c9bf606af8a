#include "net/IoHub.h"

#include "net/NetLog.h"
#include "net/SocketOptions.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace {

// Reports handled per wake-up of the core's thread before the event loop gets its turn again
// (timers, the listening socket, a window): each report is one frame or one departure.
constexpr size_t kReportsPerWake = 2048;
constexpr int kMaxThreads = 16;

// The relay's own address of a connection, as text: dotted decimal, or IPv6 text ("::1"). An
// IPv4 address mapped into IPv6 (a dual-stack socket) is given as IPv4, the one address it is.
std::string LocalAddressOf(int nFd)
{
    sockaddr_storage address{};
    socklen_t nLength = sizeof address;
    if (getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text))
            return {};
        return text;
    }
    if (address.ss_family != AF_INET6)
        return {};
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    const bool bMapped = IN6_IS_ADDR_V4MAPPED(&v6);
    if (!inet_ntop(bMapped ? AF_INET : AF_INET6, bMapped ? static_cast<const void*>(&v6.s6_addr[12]) : &v6, text,
                   sizeof text))
        return {};
    return text;
}

// The peer's own address and port; an IPv4 address mapped into IPv6 is given as IPv4, since one
// host is one source whichever way it came in.
PeerEndpoint RemoteEndOf(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    const void* pAddress = nullptr;
    int nFamily = address.ss_family;
    PeerEndpoint end;
    if (nFamily == AF_INET) {
        const auto& address4 = reinterpret_cast<const sockaddr_in&>(address);
        pAddress = &address4.sin_addr;
        end.m_nPort = ntohs(address4.sin_port);
    } else if (nFamily == AF_INET6) {
        const auto& address6 = reinterpret_cast<const sockaddr_in6&>(address);
        pAddress = &address6.sin6_addr;
        end.m_nPort = ntohs(address6.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&address6.sin6_addr)) {
            pAddress = address6.sin6_addr.s6_addr + 12;
            nFamily = AF_INET;
        }
    } else {
        return {};
    }
    if (!inet_ntop(nFamily, pAddress, text, sizeof text))
        return {};
    end.m_strAddress = text;
    end.m_bV6 = nFamily == AF_INET6;
    return end;
}

PeerEndpoint RemoteEndOf(int nFd)
{
    sockaddr_storage address{};
    socklen_t nLength = sizeof address;
    if (getpeername(nFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
        return {};
    return RemoteEndOf(address);
}

} // namespace

CIoHub::CIoHub(CRelayEvents& events, const NetLimits& limits, int nThreads, const CNetClock& clock)
    : m_events(events),
      m_limits(limits),
      m_clock(clock),
      m_budget(limits.m_nMaxIncompleteFrameBytes),
      m_queueBudget(limits.m_nMaxTotalQueueBytes, limits.m_nMaxQueueBytes),
      m_rates(limits.m_nPeerRateBytesPerS, limits.m_nPeerBurstBytes, limits.m_nTotalRateBytesPerS)
{
    if (nThreads <= 0)
        nThreads = DefaultThreadCount();
    m_budget.SetThreadCount(static_cast<size_t>(nThreads));
    // Every thread sees the whole list from its start; the entries are filled in as they are made,
    // before any connection exists that could make one thread look at another.
    m_threadList.assign(static_cast<size_t>(nThreads), nullptr);
    const CIoThread::Shared shared{m_threadList, m_wake, m_brake, m_budget, m_queueBudget, m_memory, m_rates, m_clock};
    for (int i = 0; i < nThreads; ++i) {
        m_toCore.push_back(std::make_unique<CHandOff<IoEvent>>());
        m_threads.push_back(std::make_unique<CIoThread>(static_cast<size_t>(i), shared, m_limits, *m_toCore.back()));
        m_threadList[static_cast<size_t>(i)] = m_threads.back().get();
    }
    m_staged.resize(m_threads.size());
    m_pNotifier = std::make_unique<QSocketNotifier>(m_wake.Fd(), QSocketNotifier::Read);
    QObject::connect(m_pNotifier.get(), &QSocketNotifier::activated, m_pNotifier.get(), [this] { OnWake(); });
}

CIoHub::~CIoHub()
{
    m_flushGate = nullptr;
    Flush();
    m_pNotifier.reset();
    // Every thread is over before any is destroyed: until it is, one may still post to another
    // (an incomplete frame over the budget) or wake it (the brake coming off).
    for (auto& pThread : m_threads)
        pThread->Stop();
    for (auto& pThread : m_threads)
        pThread->Join();
    m_threads.clear();
    for (auto& [nKey, pLink] : m_links)
        pLink->m_bOpen = false;
}

PassedOnTraffic CIoHub::PassedOn() const
{
    PassedOnTraffic traffic;
    for (const auto& pThread : m_threads)
        pThread->AddPassedOn(traffic);
    return traffic;
}

uint64_t CIoHub::DroppedFrames() const
{
    uint64_t nFrames = 0;
    for (const auto& pThread : m_threads)
        nFrames += pThread->DroppedFrames();
    return nFrames;
}

uint64_t CIoHub::DroppedBytes() const
{
    uint64_t nBytes = 0;
    for (const auto& pThread : m_threads)
        nBytes += pThread->DroppedBytes();
    return nBytes;
}

int CIoHub::DefaultThreadCount()
{
    int nCpus = 0;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        nCpus = CPU_COUNT(&cpus);
    if (nCpus <= 0)
        nCpus = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(nCpus - 1, 1, kMaxThreads);
}

void CIoHub::SetLiveLimits(const NetLimits& limits)
{
    m_limits.m_nMaxQueueBytes = limits.m_nMaxQueueBytes;
    m_queueBudget.SetMaxPeerBytes(limits.m_nMaxQueueBytes);
    m_limits.m_nKeepAliveIdleS = limits.m_nKeepAliveIdleS;
    m_limits.m_nKeepAliveIntervalS = limits.m_nKeepAliveIntervalS;
    m_limits.m_nKeepAliveCount = limits.m_nKeepAliveCount;
    m_limits.m_nUserTimeoutMs = limits.m_nUserTimeoutMs;
    // The I/O threads' own copies, each changed on its thread from its next pass on.
    m_limits.m_nIoTimeoutMs = limits.m_nIoTimeoutMs;
    m_limits.m_nFrameDeadlineMs = limits.m_nFrameDeadlineMs;
    m_limits.m_nMinFrameBytesPerS = limits.m_nMinFrameBytesPerS;
    for (auto& pThread : m_threads) {
        std::vector<IoCommand> commands(3);
        commands[0].m_kind = IoCommand::Kind::SetIoTimeout;
        commands[0].m_nValue = static_cast<uint32_t>(limits.m_nIoTimeoutMs);
        commands[1].m_kind = IoCommand::Kind::SetFrameDeadline;
        commands[1].m_nValue = static_cast<uint32_t>(limits.m_nFrameDeadlineMs);
        commands[2].m_kind = IoCommand::Kind::SetMinFrameRate;
        commands[2].m_nValue = limits.m_nMinFrameBytesPerS;
        pThread->Post(commands);
    }
}

std::unique_ptr<CPeerLink> CIoHub::Adopt(int nFd, ConnectionKey nKey, std::shared_ptr<void> pOpenTicket,
                                         const sockaddr_storage* pSource)
{
    SetUpPeerSocket(nFd, m_limits);

    size_t nThread = 0;
    for (size_t i = 1; i < m_threads.size(); ++i) {
        if (m_threads[i]->Load() < m_threads[nThread]->Load())
            nThread = i;
    }
    m_threads[nThread]->AddLoad(1);
    auto pShared = std::make_shared<IoLinkShared>();
    auto pLink = std::make_unique<CIoLink>(*this, nThread, nKey, nFd, pShared);
    pLink->m_pOpenTicket = std::move(pOpenTicket);
    if (pSource) {
        // The address a trusted balancer's header named stands for the balancer's own.
        pLink->m_remote = RemoteEndOf(*pSource);
        const auto address = IpAddress::FromText(pLink->m_remote.m_strAddress);
        pLink->m_strSource = address ? SourceText(*address, m_limits.m_sourcePrefix) : std::string();
    }
    m_links[nKey] = pLink.get();

    IoCommand command;
    command.m_kind = IoCommand::Kind::Adopt;
    command.m_nKey = nKey;
    command.m_nFd = nFd;
    command.m_nValue = m_limits.m_nLoginMaxFrameBytes;
    command.m_pShared = std::move(pShared);
    Stage(nThread, std::move(command));
    return pLink;
}

void CIoHub::HandleReports()
{
    OnWake();
}

void CIoHub::Settle()
{
    Flush();
    for (int nRound = 0; nRound < 2; ++nRound) {
        std::vector<std::future<void>> passes;
        for (auto& pThread : m_threads) {
            IoCommand command;
            command.m_kind = IoCommand::Kind::Barrier;
            command.m_pBarrier = std::make_shared<std::promise<void>>();
            passes.push_back(command.m_pBarrier->get_future());
            std::vector<IoCommand> one;
            one.push_back(std::move(command));
            pThread->Post(one);
        }
        for (auto& pass : passes)
            pass.wait();
    }
    while (true) {
        OnWake();
        if (m_backlog.empty())
            break;
    }
}

void CIoHub::Stage(size_t nThread, IoCommand command)
{
    m_staged[nThread].push_back(std::move(command));
    m_bStaged = true;
    if (m_nBatchDepth == 0)
        Flush();
}

// The frames handled are counted as handled only once everything they caused is with the
// threads: a thread that sees the count may send the connection's next frame on by itself, and
// it must arrive behind those.
void CIoHub::Flush()
{
    if (!m_bStaged && m_handled.empty())
        return;
    m_bStaged = false;
    if (!m_flushGate) {
        for (size_t i = 0; i < m_threads.size(); ++i)
            m_threads[i]->Post(m_staged[i]);
        CountHandled(m_handled);
        return;
    }
    auto pBatch = std::make_shared<std::vector<std::vector<IoCommand>>>(m_threads.size());
    pBatch->swap(m_staged);
    m_staged.resize(m_threads.size());
    auto pHandled = std::make_shared<std::vector<std::shared_ptr<IoLinkShared>>>();
    pHandled->swap(m_handled);
    m_flushGate([this, pBatch, pHandled] {
        for (size_t i = 0; i < m_threads.size(); ++i)
            m_threads[i]->Post((*pBatch)[i]);
        CountHandled(*pHandled);
    });
}

void CIoHub::CountHandled(std::vector<std::shared_ptr<IoLinkShared>>& handled)
{
    for (const auto& pShared : handled)
        pShared->m_nHandledByCore.fetch_add(1, std::memory_order_release);
    handled.clear();
}

void CIoHub::OnWake()
{
    m_wake.Drain();
    for (auto& pQueue : m_toCore) {
        pQueue->TakeAll(m_taken);
        for (IoEvent& event : m_taken)
            m_backlog.push_back(std::move(event));
        m_taken.clear();
    }
    CBatch batch(*this);
    for (size_t n = 0; n < kReportsPerWake && !m_backlog.empty(); ++n) {
        IoEvent event = std::move(m_backlog.front());
        m_backlog.pop_front();
        m_brake.m_nCoreBacklogBytes.fetch_sub(
            IoBrake::kEventOverheadBytes + (event.m_frame ? event.m_frame->size() : 0), std::memory_order_relaxed);
        Dispatch(event);
    }
    if (!m_backlog.empty())
        m_wake.Signal(); // the rest after the loop's other events
}

void CIoHub::Dispatch(IoEvent& event)
{
    if (!event.m_strWarning.empty())
        NetWarning(event.m_strWarning);
    auto found = m_links.find(event.m_nKey);
    if (found == m_links.end())
        return; // the link is gone: nothing of it is reported
    CIoLink& link = *found->second;
    switch (event.m_kind) {
    case IoEvent::Kind::Frame:
        // Counted first: the core may destroy the link while it handles the frame.
        m_handled.push_back(link.m_pShared);
        if (link.m_bOpen)
            m_events.OnMessage(event.m_nKey, event.m_frame, event.m_packet);
        break;
    case IoEvent::Kind::Closed:
        if (link.m_bEnded || link.m_bReported)
            break;
        link.m_bOpen = false;
        link.m_bReported = true;
        link.m_pOpenTicket.reset();
        m_events.OnClosed(event.m_nKey, event.m_reason ? &*event.m_reason : nullptr);
        break;
    }
}

CIoLink::CIoLink(CIoHub& hub, size_t nThread, ConnectionKey nKey, int nFd, std::shared_ptr<IoLinkShared> pShared)
    : m_hub(hub),
      m_nThread(nThread),
      m_nKey(nKey),
      m_pShared(std::move(pShared)),
      m_strLocalAddress(LocalAddressOf(nFd))
{
    // Taken at accept: once the peer has reset the connection getpeername no longer tells.
    m_remote = RemoteEndOf(nFd);
    if (const auto address = IpAddress::FromText(m_remote.m_strAddress))
        m_strSource = SourceText(*address, hub.m_limits.m_sourcePrefix);
}

CIoLink::~CIoLink()
{
    m_pShared->m_bCut.store(true, std::memory_order_release);
    m_hub.m_links.erase(m_nKey);
    IoCommand command;
    command.m_kind = IoCommand::Kind::Release;
    command.m_nKey = m_nKey;
    m_hub.Stage(m_nThread, std::move(command));
}

void CIoLink::SendFrame(const SharedFrame& frame)
{
    if (!m_bOpen || !frame || frame->empty())
        return;
    const size_t nQueued =
        m_pShared->m_nQueuedBytes.fetch_add(frame->size(), std::memory_order_relaxed) + frame->size();
    IoCommand command;
    command.m_nKey = m_nKey;
    if (nQueued > m_hub.m_limits.m_nMaxQueueBytes) {
        // Closed now, so the backlog is freed; reported from the connection's thread like any
        // other failure, after the core's call has returned.
        m_bOpen = false;
        command.m_kind = IoCommand::Kind::Fail;
        command.m_reason = CloseReason{CloseCause::QueueOverLimit, {}};
        m_hub.Stage(m_nThread, std::move(command));
        return;
    }
    command.m_kind = IoCommand::Kind::Send;
    command.m_frame = frame;
    m_hub.m_queueBudget.Add(frame->size());
    m_hub.Stage(m_nThread, std::move(command));
    if (m_hub.m_queueBudget.IsOver())
        m_hub.EndLargestQueue();
}

// The queues of all peers are over their bound: the peer with the largest queue is ended, as if
// its own queue were over its limit. Its thread gives the ending back once the queue is dropped.
void CIoHub::EndLargestQueue()
{
    if (!m_queueBudget.TryStartEnding())
        return;
    CIoLink* pLargest = nullptr;
    size_t nLargest = 0;
    for (const auto& [nKey, pLink] : m_links) {
        const size_t nQueued = pLink->QueuedBytes();
        if (pLink->m_bOpen && nQueued > nLargest) {
            pLargest = pLink;
            nLargest = nQueued;
        }
    }
    if (!pLargest) {
        m_queueBudget.EndingDone();
        return;
    }
    const std::string strDetail = "connection " + std::to_string(pLargest->m_nKey) + ", with the largest queue (" +
                                  std::to_string(nLargest) + " bytes), ended at " +
                                  std::to_string(m_queueBudget.TotalBytes()) + " bytes against " +
                                  std::to_string(m_queueBudget.MaxBytes());
    NetWarning("output queues of all peers over limit: " + strDetail);
    pLargest->m_bOpen = false;
    IoCommand command;
    command.m_kind = IoCommand::Kind::FailForQueues;
    command.m_nKey = pLargest->m_nKey;
    command.m_reason = CloseReason{CloseCause::TotalQueueOverLimit, strDetail};
    Stage(pLargest->m_nThread, std::move(command));
}

void CIoLink::End()
{
    if (m_bEnded)
        return;
    m_bEnded = true;
    m_bOpen = false;
    m_pShared->m_bCut.store(true, std::memory_order_release);
    m_pOpenTicket.reset();
    IoCommand command;
    command.m_kind = IoCommand::Kind::End;
    command.m_nKey = m_nKey;
    m_hub.Stage(m_nThread, std::move(command));
}

// The route as the connection's thread applies it: every recipient must be a connection of this
// hub, or the core routes everything as before.
void CIoLink::SetDirectRoute(const DirectRoute& route)
{
    auto targetOf = [](CPeerLink* pLink) -> std::optional<IoRoute::Target> {
        auto* pIoLink = dynamic_cast<CIoLink*>(pLink);
        if (!pIoLink)
            return std::nullopt;
        return IoRoute::Target{pIoLink->m_nThread, pIoLink->m_nKey, pIoLink->m_pShared};
    };
    auto pRoute = std::make_shared<IoRoute>();
    bool bWhole = true;
    if (!route.m_strServer.empty()) {
        pRoute->m_strServer = route.m_strServer;
        for (CPeerLink* pViewer : route.m_viewers) {
            if (auto target = targetOf(pViewer))
                pRoute->m_viewers.push_back(std::move(*target));
            else
                bWhole = false;
        }
    }
    if (!route.m_strEventsServer.empty()) {
        pRoute->m_events = targetOf(route.m_pEventsServer);
        if (pRoute->m_events)
            pRoute->m_strEventsServer = route.m_strEventsServer;
    }
    IoCommand command;
    command.m_kind = IoCommand::Kind::SetRoute;
    command.m_nKey = m_nKey;
    if (bWhole && (!pRoute->m_strServer.empty() || pRoute->m_events))
        command.m_pRoute = std::move(pRoute);
    m_hub.Stage(m_nThread, std::move(command));
}

std::string CIoLink::GetLocalAddress() const
{
    return m_bOpen ? m_strLocalAddress : std::string();
}

std::string CIoLink::GetRemoteAddress() const
{
    return m_bOpen ? m_remote.m_strAddress : std::string();
}

std::string CIoLink::GetRemoteEndpoint() const
{
    return m_remote.Text();
}

LinkFigures CIoLink::Figures() const
{
    LinkFigures figures;
    figures.m_remote = m_remote;
    figures.m_nQueuedBytes = QueuedBytes();
    figures.m_bHeldBack = IsHeldBack();
    figures.m_nHeldBackNs = HeldBackNs();
    // What the connection's thread passed on by itself; a wrapper that counts adds the rest.
    figures.m_nFramesIn = Read(m_pShared->m_nPassedInFrames);
    figures.m_nBytesIn = Read(m_pShared->m_nPassedInBytes);
    figures.m_nFramesOut = Read(m_pShared->m_nPassedOutFrames);
    figures.m_nBytesOut = Read(m_pShared->m_nPassedOutBytes);
    return figures;
}

void CIoLink::Admit(uint32_t nMaxFrameBytes)
{
    if (!m_bOpen)
        return;
    IoCommand command;
    command.m_kind = IoCommand::Kind::Admit;
    command.m_nKey = m_nKey;
    command.m_nValue = nMaxFrameBytes;
    m_hub.Stage(m_nThread, std::move(command));
}

// Staged like every command, so it takes effect in order with what the core sent before it.
void CIoLink::HoldReading(bool bHold)
{
    if (!m_bOpen)
        return;
    IoCommand command;
    command.m_kind = IoCommand::Kind::HoldReading;
    command.m_nKey = m_nKey;
    command.m_nValue = bHold ? 1 : 0;
    m_hub.Stage(m_nThread, std::move(command));
}

size_t CIoLink::QueuedBytes() const
{
    return m_bOpen ? m_pShared->m_nQueuedBytes.load(std::memory_order_relaxed) : 0;
}
