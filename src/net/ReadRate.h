#pragma once
// How fast the relay reads what a peer sends: a token bucket per connection (rate and burst), and
// one schedule for all connections together on every I/O thread (the total rate). A connection
// that has used up what it may read is simply not read for a while; TCP then holds its sender
// back, so no frame is dropped or reordered. Only what peers send is limited, never what the relay
// writes to them.
//
// Time is given by the caller, in nanoseconds on one steady clock, so the arithmetic runs without
// sockets or sleeps.
//
// The total is a booking schedule, not a bucket that the first to ask empties: a connection books
// a quantum of bytes, is told when it may read them, and books the next quantum only once it has
// read them. Bookings are served in the order they were made, whatever thread made them, so N
// connections that all want more than their share get one quantum each per round (an equal
// share), and one that wants less books less and leaves the rest to the others (max-min fair).
//
// A connection is charged what it read, never what it booked: what it booked and did not read
// goes back to the schedule when its socket runs dry or it closes, so connections that come, send
// a byte and go cannot book the schedule away from those that read. Before its login a connection
// books in a small share of the total as well (a sixteenth), so all the connections that have not
// logged in together take no more than that share from the admitted peers.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

// The largest burst of either limit: a bucket counts in billionths of a byte, which must fit 64 bits.
inline constexpr uint64_t kMaxRateBurstBytes = 16ull << 30;
// The largest rate of either limit (a terabyte a second is no limit on any link).
inline constexpr uint64_t kMaxRateBytesPerS = 1ull << 40;

class CTokenBucket {
public:
    CTokenBucket() = default; // no limit
    // Starts full. nBurst 0: one second at the rate. Both are clamped to the maxima above.
    CTokenBucket(uint64_t nRate, uint64_t nBurst, int64_t nNowNs);

    bool IsLimited() const { return m_nRate > 0; }
    uint64_t Rate() const { return m_nRate; }
    uint64_t Burst() const { return m_nBurst; }
    // Whole bytes that may be taken now.
    uint64_t Available(int64_t nNowNs);
    // nBytes at most what Available said.
    void Take(uint64_t nBytes);
    // When nBytes (clamped to the burst) will be available, if nothing is taken meanwhile.
    int64_t WhenAvailable(uint64_t nBytes) const;

private:
    void Refill(int64_t nNowNs);

    uint64_t m_nRate = 0;   // bytes per second; 0: no limit
    uint64_t m_nBurst = 0;  // bytes
    uint64_t m_nTokens = 0; // billionths of a byte, at most m_nBurst * 1e9
    int64_t m_nLastNs = 0;
};

// The total rate, shared by every I/O thread: one atomic, taken with a compare-and-swap per
// booking (a quantum of bytes, not a byte).
class CSharedRate {
public:
    // nRate 0: no limit. The burst is a tenth of a second at the rate, at least one quantum.
    explicit CSharedRate(uint64_t nRate);
    CSharedRate(const CSharedRate&) = delete;
    CSharedRate& operator=(const CSharedRate&) = delete;

    bool IsLimited() const { return m_nRate > 0; }
    uint64_t Rate() const { return m_nRate; }
    uint64_t Burst() const { return m_nBurst; }
    // What one booking takes: a fiftieth of a second at the rate, between 512 bytes and 64 KiB.
    uint64_t Quantum() const { return m_nQuantum; }
    // Books nBytes (at most the burst); returns the time from which they may be read, which is
    // nNowNs or earlier when the schedule has room now.
    int64_t Book(uint64_t nBytes, int64_t nNowNs);
    // nBytes booked and not read (at most what was booked) are free for the next booking.
    void GiveBack(uint64_t nBytes);

private:
    uint64_t m_nRate = 0;
    uint64_t m_nBurst = 0;
    uint64_t m_nQuantum = 0;
    int64_t m_nBurstNs = 0;
    // The time up to which the schedule is booked: each booking moves it on by its bytes' time at
    // the rate, starting no earlier than a burst's time before now.
    std::atomic<int64_t> m_nBookedUntilNs;
};

// What a connection may read now: nBytes > 0, or 0 and the time to ask again.
struct ReadGrant {
    size_t m_nBytes = 0;
    int64_t m_nWakeNs = 0;
};

// The limits as one connection sees them: its own bucket and its bookings in the total.
class CReadGate {
public:
    CReadGate() = default; // no limit
    // pTotal may be null or unlimited; so may pLoginShare, the share of the total that connections
    // not yet logged in book in as well (null: the connection counts as logged in). Both outlive
    // the gate.
    CReadGate(uint64_t nPeerRate, uint64_t nPeerBurst, CSharedRate* pTotal, int64_t nNowNs,
              CSharedRate* pLoginShare = nullptr);
    // What the gate booked and did not use goes back with it.
    ~CReadGate() { GiveBack(); }
    CReadGate(CReadGate&& other) noexcept;
    CReadGate& operator=(CReadGate&& other) noexcept;
    CReadGate(const CReadGate&) = delete;
    CReadGate& operator=(const CReadGate&) = delete;

    bool IsLimited() const { return m_peer.IsLimited() || m_pTotal != nullptr; }
    // At most nWanted bytes; nothing while the connection's own bucket holds less than a step (a
    // fiftieth of a second at its rate). Books in the total only when the bucket has bytes.
    ReadGrant Allow(int64_t nNowNs, size_t nWanted);
    // nBytes were read, at most what Allow granted.
    void Charge(size_t nBytes);
    // The connection has nothing more to read for now (its socket ran dry) or is closing: what it
    // booked and did not read is given back, and the next read books afresh.
    void GiveBack();
    // The peer has logged in: from now on it books in the total alone.
    void LoggedIn();

private:
    void MoveFrom(CReadGate& other) noexcept;

    CTokenBucket m_peer;
    CSharedRate* m_pTotal = nullptr;
    CSharedRate* m_pLoginShare = nullptr; // null once logged in
    uint64_t m_nStep = 0;                 // what the bucket must hold again before reading goes on
    uint64_t m_nCredit = 0;               // booked in the total and not yet read
    int64_t m_nCreditFromNs = 0;          // when the last booking may be read
    // Before login a booking is made in the share first and in the total once the share has room,
    // so connections waiting for the share do not push the total's schedule on.
    uint64_t m_nShareCredit = 0; // booked in the login share and not yet read
};

// What all connections that have not logged in may read together: a sixteenth of the total (a
// login is a few hundred bytes; a peer that has logged in is what the total is for).
inline constexpr uint64_t kLoginShareDivisor = 16;

// The limits and what they did, shared by the hub and its threads; the counters for status and
// metrics.
struct ReadRates {
    ReadRates(uint64_t nPeerRate, uint64_t nPeerBurst, uint64_t nTotalRate)
        : m_nPeerRate(nPeerRate),
          m_nPeerBurst(nPeerBurst),
          m_total(nTotalRate),
          m_loginShare(nTotalRate == 0 ? 0 : std::max<uint64_t>(nTotalRate / kLoginShareDivisor, 1))
    {
    }
    bool IsLimited() const { return m_nPeerRate > 0 || m_total.IsLimited(); }
    // The burst in effect: as given, or one second at the rate.
    uint64_t PeerBurst() const { return CTokenBucket(m_nPeerRate, m_nPeerBurst, 0).Burst(); }
    CReadGate MakeGate(int64_t nNowNs)
    {
        return m_total.IsLimited() ? CReadGate(m_nPeerRate, m_nPeerBurst, &m_total, nNowNs, &m_loginShare)
                                   : CReadGate(m_nPeerRate, m_nPeerBurst, nullptr, nNowNs);
    }

    uint64_t m_nPeerRate;
    uint64_t m_nPeerBurst;
    CSharedRate m_total;
    CSharedRate m_loginShare;                // booked in as well by connections not yet logged in
    std::atomic<uint64_t> m_nHeldBackNs{0};  // time connections were not read for the limits, closed ones too
    std::atomic<uint64_t> m_nHeldBackNow{0}; // connections not read for the limits at this moment
};
