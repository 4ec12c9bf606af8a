/*
 * Wraps the listener, its links and the timers so that traffic and pauses are noted on the way
 * through, then hands each call to the wrapped object. Accept wraps a new link, whose constructor
 * enters it in the listener's map by connection key. CountIn on the listener finds the link there
 * for an arriving frame, while SendFrame counts outgoing ones itself. The map holds plain pointers
 * that the link's destructor takes out, so the listener must outlive its links.
 */
#include "host/status/TrafficLink.h"

#include "wire/Cipher.h"
#include "wire/Codec.h"
#include "wire/KindNames.h"

int KindSlotOf(const SharedFrame& frame)
{
    // A body starts with its own 32-bit length, then the kind.
    constexpr size_t kKindOffset = 4;
    // The kind byte lies at index kFramePrefixBytes + 4, so a frame needs at least one byte more
    // than that sum.
    if (!frame || frame->size() <= kFramePrefixBytes + kKindOffset)
        return 0;
    // Every body is enciphered from the start of the same key stream, so one byte of it tells.
    uint8_t nCipherKind = 0;
    frame->CopyOut(kFramePrefixBytes + kKindOffset, {&nCipherKind, 1});
    uint8_t nKind = 0;
    // The key stream starts with the body, so the frame prefix belongs in the copy's offset above
    // but not in this one.
    WireCipher().ApplyAt(kKindOffset, {&nCipherKind, 1}, &nKind);
    return nKind >= 1 && nKind < kKindSlots ? nKind : 0;
}

const char* KindSlotName(int nSlot)
{
    const char* pszLabel = nSlot > 0 && nSlot < kKindSlots ? KindLabel(static_cast<uint8_t>(nSlot)) : nullptr;
    return pszLabel ? pszLabel : "other";
}

void TrafficCounters::CountEnd(const CloseReason* pReason)
{
    if (pReason)
        Bump(m_ended[static_cast<int>(pReason->m_cause)]);
}

CTrafficLink::CTrafficLink(std::unique_ptr<CPeerLink> pInner, TrafficCounters& totals, CTrafficListener& listener,
                           ConnectionKey nKey)
    : m_pInner(std::move(pInner)),
      m_totals(totals),
      m_listener(listener),
      m_nKey(nKey)
{
    m_remote = m_pInner->Figures().m_remote;
    m_listener.m_links[m_nKey] = this;
}

LinkFigures CTrafficLink::Figures() const
{
    LinkFigures figures = m_pInner->Figures();
    figures.m_remote = m_remote;
    figures.m_nFramesIn += Read(m_traffic.m_nFramesIn);
    figures.m_nBytesIn += Read(m_traffic.m_nBytesIn);
    figures.m_nFramesOut += Read(m_traffic.m_nFramesOut);
    figures.m_nBytesOut += Read(m_traffic.m_nBytesOut);
    figures.m_connectedSince = m_connectedSince;
    return figures;
}

CTrafficLink::~CTrafficLink()
{
    // A later link with the same key replaces the entry; erasing it then would stop the counting
    // of that link's arriving frames.
    if (auto it = m_listener.m_links.find(m_nKey); it != m_listener.m_links.end() && it->second == this)
        m_listener.m_links.erase(it);
}

void CTrafficLink::SendFrame(const SharedFrame& frame)
{
    if (frame) {
        const int nSlot = m_listener.OutSlotOf(frame);
        Bump(m_totals.m_framesOut[nSlot]);
        Bump(m_totals.m_bytesOut[nSlot], frame->size());
        Bump(m_traffic.m_nFramesOut);
        Bump(m_traffic.m_nBytesOut, frame->size());
    }
    m_pInner->SendFrame(frame);
}

void CTrafficLink::SetDirectRoute(const DirectRoute& route)
{
    // The inner link gets inner links to send to, without the wrappers. A null pointer, or a link
    // of another type, comes back unchanged.
    auto innerOf = [](CPeerLink* pLink) -> CPeerLink* {
        auto* pTraffic = dynamic_cast<CTrafficLink*>(pLink);
        return pTraffic ? pTraffic->m_pInner.get() : pLink;
    };
    DirectRoute inner = route;
    for (CPeerLink*& pViewer : inner.m_viewers)
        pViewer = innerOf(pViewer);
    if (inner.m_pEventsServer)
        inner.m_pEventsServer = innerOf(inner.m_pEventsServer);
    m_pInner->SetDirectRoute(inner);
}

void CTrafficLink::CountIn(const SharedFrame& frame, int nSlot)
{
    Bump(m_totals.m_framesIn[nSlot]);
    Bump(m_totals.m_bytesIn[nSlot], frame->size());
    Bump(m_traffic.m_nFramesIn);
    Bump(m_traffic.m_nBytesIn, frame->size());
}

void CTrafficListener::PauseAccepting()
{
    m_bPaused = true;
    m_inner.PauseAccepting();
}

void CTrafficListener::ResumeAccepting()
{
    m_bPaused = false;
    m_inner.ResumeAccepting();
}

std::unique_ptr<CPeerLink> CTrafficListener::Accept(ConnectionKey nKey)
{
    std::unique_ptr<CPeerLink> pLink = m_inner.Accept(nKey);
    if (!pLink)
        return nullptr;
    return std::make_unique<CTrafficLink>(std::move(pLink), m_totals, *this, nKey);
}

int CTrafficListener::OutSlotOf(const SharedFrame& frame)
{
    // Comparing addresses alone would give a new frame the old slot if it were allocated where a
    // freed one had been.
    if (frame.get() != m_pLastOut || m_lastOut.expired()) {
        m_pLastOut = frame.get();
        m_lastOut = frame;
        m_nLastOutSlot = KindSlotOf(frame);
    }
    return m_nLastOutSlot;
}

void CTrafficListener::CountIn(ConnectionKey nKey, const SharedFrame& frame, const CPacket& packet)
{
    // A frame whose key has no link is left out of the totals too. The packet's kind is already
    // readable, so nothing is deciphered here.
    if (auto it = m_links.find(nKey); it != m_links.end() && frame)
        it->second->CountIn(frame, packet.m_nKind < kKindSlots ? packet.m_nKind : 0);
}

void CWatchedTimers::SetTimer(TimerId nId, int nMilliseconds)
{
    // Setting the timer again moves the due time. Its firing is not seen here, so the time stays
    // until the next SetTimer or KillTimer.
    if (nId == m_nWatched)
        m_due = std::chrono::system_clock::now() + std::chrono::milliseconds(nMilliseconds);
    m_inner.SetTimer(nId, nMilliseconds);
}

void CWatchedTimers::KillTimer(TimerId nId)
{
    if (nId == m_nWatched)
        m_due.reset();
    m_inner.KillTimer(nId);
}
