#pragma once
// Counting what passes through the relay without the core or the sockets knowing: every link the
// listener hands the core is wrapped in a CTrafficLink that counts the frames and bytes queued for
// its peer, and the frames that arrive from the peer (CTrafficListener::CountIn, told by the
// events on their way to the core), in total by message kind and for the one peer. Frames the
// inner links pass on by themselves are counted by them (the figures of each add both). The counters
// are relaxed atomics, so any thread may read them; the links and the listener count on the core's
// thread, the only one that writes them, without a locked instruction (a frame for 63 viewers is
// 63 sends, each one counted four times).

#include "relay/CloseReason.h"
#include "relay/Listener.h"
#include "relay/PeerLink.h"
#include "relay/Timers.h"
#include "support/Counter.h"
#include "wire/Packet.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

// Kinds 1..10 by number; slot 0 for a frame whose kind is 0 or past 10 (or that is too short).
inline constexpr int kKindSlots = 11;
int KindSlotOf(const SharedFrame& frame);
// The name of a kind slot in metrics: "events", "server_data", ..., "other".
const char* KindSlotName(int nSlot);

struct TrafficCounters {
    Counter m_framesIn[kKindSlots] = {};
    Counter m_bytesIn[kKindSlots] = {};
    Counter m_framesOut[kKindSlots] = {}; // queued for a peer: a frame for n viewers counts n times
    Counter m_bytesOut[kKindSlots] = {};
    Counter m_ended[static_cast<int>(CloseCause::Count)] = {}; // by why the connection layer ended them
    void CountEnd(const CloseReason* pReason);                 // as OnClosed reports it; null is no fault
};

struct PeerTraffic {
    Counter m_nFramesIn{0};
    Counter m_nBytesIn{0};
    Counter m_nFramesOut{0};
    Counter m_nBytesOut{0};
};

class CTrafficListener;

class CTrafficLink : public CPeerLink {
public:
    CTrafficLink(std::unique_ptr<CPeerLink> pInner, TrafficCounters& totals, CTrafficListener& listener,
                 ConnectionKey nKey);
    ~CTrafficLink() override;

    CTrafficLink(const CTrafficLink&) = delete;
    CTrafficLink& operator=(const CTrafficLink&) = delete;

    void SendFrame(const SharedFrame& frame) override;
    void End() override { m_pInner->End(); }
    std::string GetLocalAddress() const override { return m_pInner->GetLocalAddress(); }
    std::string GetRemoteAddress() const override { return m_remote.m_strAddress; }
    std::string GetRemoteEndpoint() const override { return m_pInner->GetRemoteEndpoint(); }
    std::string GetSource() const override { return m_pInner->GetSource(); }
    void Admit(uint32_t nMaxFrameBytes) override { m_pInner->Admit(nMaxFrameBytes); }
    void HoldReading(bool bHold) override { m_pInner->HoldReading(bHold); }
    // The same route for the inner link, its recipients' inner links in place of theirs.
    void SetDirectRoute(const DirectRoute& route) override;
    size_t QueuedBytes() const override { return m_pInner->QueuedBytes(); } // not yet taken by the kernel
    // The inner link's figures, with what this one counts and the peer as accept gave it.
    LinkFigures Figures() const override;

    // A frame that arrived from the peer, in kind slot nSlot.
    void CountIn(const SharedFrame& frame, int nSlot);

    const PeerTraffic& Traffic() const { return m_traffic; }

private:
    std::unique_ptr<CPeerLink> m_pInner;
    TrafficCounters& m_totals;
    CTrafficListener& m_listener;
    ConnectionKey m_nKey;
    PeerTraffic m_traffic;
    // Kept from accept: the status shows it after the socket has closed too.
    PeerEndpoint m_remote;
    std::chrono::system_clock::time_point m_connectedSince = std::chrono::system_clock::now();
};

// The listening side as the core sees it, wrapping each accepted link and keeping track of
// whether the core has accepting paused. On the core's thread, like the links.
class CTrafficListener : public CListener {
public:
    CTrafficListener(CListener& inner, TrafficCounters& totals) : m_inner(inner), m_totals(totals) {}
    void PauseAccepting() override;
    void ResumeAccepting() override;
    std::unique_ptr<CPeerLink> Accept(ConnectionKey nKey) override;
    bool IsPaused() const { return m_bPaused; }
    void Reset() { m_bPaused = false; } // a fresh listening socket accepts

    // A frame arrived on the connection; counted for its link while the core holds one, by the
    // kind its record has.
    void CountIn(ConnectionKey nKey, const SharedFrame& frame, const CPacket& packet);
    TrafficCounters& Totals() { return m_totals; }

private:
    friend class CTrafficLink;

    // The kind slot of a frame being sent. The core sends one shared frame to each of its
    // viewers in turn, so the kind is deciphered once for all of them.
    int OutSlotOf(const SharedFrame& frame);

    CListener& m_inner;
    TrafficCounters& m_totals;
    bool m_bPaused = false;
    std::unordered_map<ConnectionKey, CTrafficLink*> m_links;
    // The last frame sent and its slot. Only a weak reference: it keeps no frame alive, and while
    // it has not expired no other frame can have the same address.
    const Frame* m_pLastOut = nullptr;
    std::weak_ptr<const Frame> m_lastOut;
    int m_nLastOutSlot = 0;
};

// The core's timers, noting when one of them (the accept timer) is due, for the status.
class CWatchedTimers : public CTimers {
public:
    CWatchedTimers(CTimers& inner, TimerId nWatched) : m_inner(inner), m_nWatched(nWatched) {}
    void SetTimer(TimerId nId, int nMilliseconds) override;
    void KillTimer(TimerId nId) override;
    std::optional<std::chrono::system_clock::time_point> WatchedDue() const { return m_due; }

private:
    CTimers& m_inner;
    TimerId m_nWatched;
    std::optional<std::chrono::system_clock::time_point> m_due;
};
