/*
 * Drives one sending server and a set of viewers against a relay and tallies what each viewer
 * receives. Setup connects the server, then the viewers, and encodes a single frame; after Start
 * one thread sends that frame over and over while each viewer reads on a thread of its own. The
 * threads meet only through atomic counters and flags, and the viewer list must not change once
 * they run. Stopping goes in a fixed order: the sender is joined, its final count is published,
 * the readers drain up to that count, and only then are they told to quit. Losses in Checks are
 * measured against that final count, so they mean something only after the sender has stopped.
 */
#include "FanOut.h"

#include "PeerSetup.h"
#include "testpeer/PeerMessages.h"

#include <algorithm>

namespace {

constexpr int kReadWaitMs = 50;

} // namespace

CFanOut::~CFanOut()
{
    // The threads use this object's members, so they must be joined before those are destroyed.
    // After an earlier Stop no thread is joinable and this passes straight through.
    Stop(0);
}

bool CFanOut::Setup(uint16_t nPort, const std::string& strPassword, const FanOutShape& shape, std::string& strError)
{
    m_shape = shape;
    m_pServer = ConnectServer(nPort, shape.m_strServer, strPassword, strError);
    if (!m_pServer)
        return false;
    for (size_t i = 0; i < shape.m_nViewers; ++i) {
        // A Viewer holds atomics and cannot be moved, so the vector keeps pointers and can grow
        // without touching them.
        auto pViewer = std::make_unique<Viewer>();
        // Counting from 100 keeps the names equally long for the first 900 viewers.
        pViewer->m_strName = shape.m_strViewerPrefix + std::to_string(100 + i);
        pViewer->m_pPeer = ConnectViewer(nPort, pViewer->m_strName, shape.m_strServer, strPassword, strError);
        if (!pViewer->m_pPeer)
            return false;
        m_viewers.push_back(std::move(pViewer));
    }
    if (!AwaitJoins(*m_pServer, shape.m_nViewers, strError))
        return false;
    std::vector<uint8_t> data = PatternBytes(shape.m_nDataBytes, static_cast<uint32_t>(shape.m_nDataBytes));
    SharedFrame frame = m_pServer->EncodeFrame(MakeServerData(shape.m_strServer, data, "frame"));
    // The frame has to be encoded before this line, because the data is moved into the check here.
    m_check = CDeliveryCheck(frame, shape.m_strServer, std::move(data));
    if (!frame) {
        strError = "the data message could not be encoded";
        return false;
    }
    return true;
}

void CFanOut::Start()
{
    // The readers start ahead of the sender, so the first frames already find somebody reading.
    for (size_t i = 0; i < m_viewers.size(); ++i)
        m_viewers[i]->m_thread = std::thread([this, i] { ReadLoop(i); });
    m_sender = std::thread([this] { SendLoop(); });
}

void CFanOut::SendLoop()
{
    // A paced server sends frame n at start + n * frame bytes / rate; one that fell behind sends at
    // once until it has caught up, so its mean rate over a window is the rate asked for whenever
    // the relay can take it.
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // For example, a 65,536-byte frame at 6,553,600 bytes per second gives 0.01 s per frame; 0
    // means no pacing.
    const double dSecondsPerFrame =
        m_shape.m_dBytesPerSecond > 0 ? static_cast<double>(m_check.Sent()->size()) / m_shape.m_dBytesPerSecond : 0;
    while (!m_bStopSender.load(std::memory_order_relaxed)) {
        if (dSecondsPerFrame > 0) {
            // Due times count from the start, not from the previous send, so late wake-ups do not
            // add up. At 0.01 s per frame, frame 250 is due at 2.5 s.
            const auto due =
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            dSecondsPerFrame * static_cast<double>(m_nSent.load(std::memory_order_relaxed))));
            // Short sleeps, so that Stop is seen soon even at a slow pace.
            while (Clock::now() < due && !m_bStopSender.load(std::memory_order_relaxed))
                std::this_thread::sleep_until(std::min(due, Clock::now() + std::chrono::milliseconds(20)));
            // The wait above also ends on a stop request; without this test one more frame would
            // go out ahead of its time.
            if (m_bStopSender.load(std::memory_order_relaxed))
                break;
        }
        // A failed send ends the thread uncounted, so m_nSent holds only frames whose send
        // succeeded.
        if (!m_pServer->SendFrame(m_check.Sent())) {
            m_bSendFailed = true;
            return;
        }
        m_nSent.fetch_add(1, std::memory_order_relaxed);
    }
}

void CFanOut::ReadLoop(size_t nIndex)
{
    Viewer& viewer = *m_viewers[nIndex];
    CTestPeer& peer = *viewer.m_pPeer;
    const bool bStaller = IsStalledViewer(nIndex);
    while (!m_bStopReaders.load(std::memory_order_relaxed)) {
        // The stalled viewer keeps its connection open but takes nothing from it. It naps in short
        // slices so that it still notices m_bStopReaders.
        if (bStaller && m_bStalled.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kReadWaitMs));
            continue;
        }
        // The final count is stored before m_bDraining is set, so a reader that sees the flag also
        // sees the count. Tested without the flag, the count would still be 0 and the reader would
        // leave at once.
        if (m_bDraining.load() && viewer.m_counters.m_nFrames.load(std::memory_order_relaxed) >= m_nFinalSent.load())
            return;
        const SharedFrame frame = peer.ReceiveFrame(kReadWaitMs);
        if (!frame) {
            // No frame within the wait is normal; any other reason ends this viewer, and m_bClosed
            // keeps Stop from waiting for it.
            if (peer.LastWait() != WaitResult::TimedOut) {
                viewer.m_bClosed = true;
                return;
            }
            continue;
        }
        m_check.Count(frame, peer, viewer.m_counters);
    }
}

FanOutSnapshot CFanOut::Snapshot() const
{
    FanOutSnapshot snapshot;
    snapshot.m_at = std::chrono::steady_clock::now();
    // The counters are read one by one while the threads run. A send is counted after it returns,
    // so a viewer can briefly show more frames than were sent.
    snapshot.m_nSentFrames = m_nSent.load(std::memory_order_relaxed);
    for (const auto& pViewer : m_viewers) {
        snapshot.m_viewerFrames.push_back(pViewer->m_counters.m_nFrames.load(std::memory_order_relaxed));
        snapshot.m_viewerBytes.push_back(pViewer->m_counters.m_nBytes.load(std::memory_order_relaxed));
    }
    return snapshot;
}

void CFanOut::StopSending()
{
    m_bStopSender = true;
    if (m_sender.joinable())
        m_sender.join();
    // Taken only after the join, when nothing can raise m_nSent any more.
    m_nFinalSent = m_nSent.load();
}

void CFanOut::Stop(int nDrainMs)
{
    StopSending();
    m_bDraining = true;
    // One deadline covers all viewers together, so the drain as a whole is bounded by nDrainMs
    // rather than each viewer's share of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nDrainMs);
    for (size_t i = 0; i < m_viewers.size(); ++i) {
        Viewer& viewer = *m_viewers[i];
        if (!viewer.m_thread.joinable())
            continue;
        if (!IsStalledViewer(i)) {
            while (viewer.m_counters.m_nFrames.load() < m_nFinalSent.load() && !viewer.m_bClosed.load() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    m_bStopReaders = true;
    for (auto& pViewer : m_viewers) {
        if (pViewer->m_thread.joinable())
            pViewer->m_thread.join();
    }
}

FanOutChecks CFanOut::Checks() const
{
    FanOutChecks checks;
    checks.m_bSendFailed = m_bSendFailed.load();
    for (size_t i = 0; i < m_viewers.size(); ++i) {
        const Viewer& viewer = *m_viewers[i];
        checks.m_nCompared += viewer.m_counters.m_nCompared.load();
        checks.m_nDecoded += viewer.m_counters.m_nDecoded.load();
        checks.m_nBad += viewer.m_counters.m_nBad.load();
        if (viewer.m_bClosed.load())
            ++checks.m_nClosed;
        const uint64_t nGot = viewer.m_counters.m_nFrames.load();
        // A viewer with 990 of 1000 frames adds 10. The comparison also keeps the unsigned
        // subtraction from wrapping, and the stalled viewer is left out because it missed frames
        // on purpose.
        if (!IsStalledViewer(i) && nGot < m_nFinalSent.load())
            checks.m_nLost += m_nFinalSent.load() - nGot;
    }
    return checks;
}
