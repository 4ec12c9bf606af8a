/*
 * Measures latency by ping-pong: the viewer thread sends one ready-made event batch, the server
 * thread answers each batch with one ready-made text, and the viewer records the elapsed time
 * before it sends again. Setup must have succeeded before Start, since both loops use its peers
 * and frames without checking them. While they run, each thread drives its own peer, and they
 * share only atomic counters, the stop flag and data that no longer changes.
 */
#include "RoundTripProbe.h"

#include "PeerSetup.h"
#include "testpeer/PeerMessages.h"

#include <cstring>

namespace {

// An unanswered round trip can hold up Stop for this long, because the viewer looks at the flag
// only between round trips.
constexpr int kAnswerWaitMs = 2000;
// Short, so that a server without traffic soon sees the stop flag.
constexpr int kServerWaitMs = 50;
// One round trip in this many is decoded on both sides and its fields checked.
constexpr size_t kDecodeEvery = 256;
constexpr size_t kEventsPerBatch = 4; // a mouse move or a key press and release: a few events

} // namespace

CRoundTripProbe::~CRoundTripProbe()
{
    Stop();
}

bool CRoundTripProbe::Setup(uint16_t nServerPort, uint16_t nViewerPort, const std::string& strPassword,
                            std::string& strError, const std::string& strSuffix)
{
    m_strServer = kServerName + strSuffix;
    m_pServer = ConnectServer(nServerPort, m_strServer, strPassword, strError);
    if (!m_pServer)
        return false;
    m_pViewer = ConnectViewer(nViewerPort, kViewerName + strSuffix, m_strServer, strPassword, strError);
    if (!m_pViewer || !AwaitJoins(*m_pServer, 1, strError))
        return false;
    m_sentEvents = SampleEvents(kEventsPerBatch);
    m_pEvents = m_pViewer->EncodeFrame(MakeEvents(m_strServer, m_sentEvents));
    m_pAnswer = m_pServer->EncodeFrame(MakeServerText(m_strServer, "ack"));
    if (!m_pEvents || !m_pAnswer) {
        strError = "the probe's messages could not be encoded";
        return false;
    }
    // Room for 1048576 samples up front. The viewer loop ends when they are used up, so the vector
    // never reallocates between timed round trips.
    m_samples.reserve(1 << 20);
    return true;
}

void CRoundTripProbe::Start()
{
    m_serverThread = std::thread([this] { ServerLoop(); });
    m_viewerThread = std::thread([this] { ViewerLoop(); });
}

void CRoundTripProbe::ViewerLoop()
{
    using Clock = std::chrono::steady_clock;
    while (!m_bStop.load(std::memory_order_relaxed) && m_samples.size() < m_samples.capacity()) {
        const auto start = Clock::now();
        if (!m_pViewer->SendFrame(m_pEvents))
            return;
        const SharedFrame answer = m_pViewer->ReceiveFrame(kAnswerWaitMs);
        const auto end = Clock::now();
        if (!answer) {
            // Only a timeout is survivable; another reason for getting no frame ends the thread.
            if (m_pViewer->LastWait() != WaitResult::TimedOut)
                return;
            // A lost answer would stall the probe: count it and go on with the next.
            m_nTimedOut.fetch_add(1);
            continue;
        }
        m_samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        const size_t nDone = m_nDone.fetch_add(1) + 1;
        // Checks round trips 1, 257, 513 and so on, so even a short run has one checked. The end
        // time is already taken, which keeps the decoding out of the sample.
        if (nDone % kDecodeEvery == 1) {
            const bool bSame = *answer == *m_pAnswer;
            const CPacket packet = m_pViewer->DecodeFrame(answer);
            if (!bSame || packet.m_nKind != PK_SERVER_TEXT || packet.m_strInfo != "ack")
                m_nBad.fetch_add(1);
        }
    }
}

void CRoundTripProbe::ServerLoop()
{
    size_t nSeen = 0;
    while (!m_bStop.load(std::memory_order_relaxed)) {
        const SharedFrame events = m_pServer->ReceiveFrame(kServerWaitMs);
        if (!events) {
            if (m_pServer->LastWait() != WaitResult::TimedOut)
                return;
            continue;
        }
        // The answer goes out before the batch is checked, so that decoding does not lengthen the
        // round trip being timed.
        if (!m_pServer->SendFrame(m_pAnswer))
            return;
        if (++nSeen % kDecodeEvery == 1) {
            const CPacket packet = m_pServer->DecodeFrame(events);
            if (packet.m_nKind != PK_EVENTS || packet.m_strName != m_strServer ||
                packet.m_events.size() != m_sentEvents.size())
                m_nBad.fetch_add(1);
            else {
                // Counts each differing event, while a wrong kind, name or event count above adds
                // just one for the whole batch.
                for (size_t i = 0; i < m_sentEvents.size(); ++i) {
                    PacketEvent event = packet.m_events[i];
                    event.dwStamp = m_sentEvents[i].dwStamp; // the receiver's own clock, not sent
                    if (!(event == m_sentEvents[i]))
                        m_nBad.fetch_add(1);
                }
            }
        }
    }
}

void CRoundTripProbe::WaitFor(size_t nRoundTrips, std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_nDone.load() < nRoundTrips && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void CRoundTripProbe::Stop()
{
    // The flag is never cleared, so a stopped probe cannot be started again. The joinable tests
    // let the destructor call this after an explicit Stop.
    m_bStop = true;
    if (m_viewerThread.joinable())
        m_viewerThread.join();
    if (m_serverThread.joinable())
        m_serverThread.join();
}
