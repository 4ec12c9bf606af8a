#include "net/ReadRate.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {

constexpr uint64_t kNanoPerUnit = 1000000000ull; // billionths of a byte per byte, nanoseconds per second

// The time nBytes take at nRate, rounded up: reading never runs ahead of the rate.
int64_t TimeOf(uint64_t nBytes, uint64_t nRate)
{
    // nBytes is at most the largest burst, so nBytes * 1e9 fits.
    return static_cast<int64_t>((nBytes * kNanoPerUnit + nRate - 1) / nRate);
}

// Reading goes on in steps of a fiftieth of a second at the rate (a handful of wake-ups a second
// for a connection held back, never one per byte), no larger than the burst.
uint64_t StepOf(uint64_t nRate, uint64_t nBurst)
{
    return std::clamp<uint64_t>(nRate / 50, 1, nBurst);
}

} // namespace

CTokenBucket::CTokenBucket(uint64_t nRate, uint64_t nBurst, int64_t nNowNs)
    : m_nRate(std::min(nRate, kMaxRateBytesPerS)),
      m_nLastNs(nNowNs)
{
    if (m_nRate == 0)
        return;
    m_nBurst = std::clamp<uint64_t>(nBurst == 0 ? m_nRate : nBurst, 1, kMaxRateBurstBytes);
    m_nTokens = m_nBurst * kNanoPerUnit;
}

void CTokenBucket::Refill(int64_t nNowNs)
{
    if (nNowNs <= m_nLastNs)
        return; // a clock read out of order on another path: nothing is earned backwards
    const uint64_t nElapsed = static_cast<uint64_t>(nNowNs - m_nLastNs);
    m_nLastNs = nNowNs;
    const uint64_t nRoom = m_nBurst * kNanoPerUnit - m_nTokens;
    // Past the time that fills the room the bucket is full; before it, rate * elapsed < room.
    if (nElapsed >= nRoom / m_nRate)
        m_nTokens = m_nBurst * kNanoPerUnit;
    else
        m_nTokens += m_nRate * nElapsed;
}

uint64_t CTokenBucket::Available(int64_t nNowNs)
{
    if (m_nRate == 0)
        return std::numeric_limits<uint64_t>::max();
    Refill(nNowNs);
    return m_nTokens / kNanoPerUnit;
}

void CTokenBucket::Take(uint64_t nBytes)
{
    if (m_nRate == 0)
        return;
    m_nTokens -= std::min(m_nTokens, nBytes * kNanoPerUnit);
}

int64_t CTokenBucket::WhenAvailable(uint64_t nBytes) const
{
    const uint64_t nNeeded = std::min(nBytes, m_nBurst) * kNanoPerUnit;
    if (m_nRate == 0 || m_nTokens >= nNeeded)
        return m_nLastNs;
    return m_nLastNs + static_cast<int64_t>((nNeeded - m_nTokens + m_nRate - 1) / m_nRate);
}

CSharedRate::CSharedRate(uint64_t nRate)
    : m_nRate(std::min(nRate, kMaxRateBytesPerS)),
      m_nBookedUntilNs(std::numeric_limits<int64_t>::min() / 2)
{
    if (m_nRate == 0)
        return;
    m_nQuantum = std::clamp<uint64_t>(m_nRate / 50, 512, 64u * 1024);
    m_nBurst = std::clamp<uint64_t>(m_nRate / 10, m_nQuantum, kMaxRateBurstBytes);
    m_nBurstNs = TimeOf(m_nBurst, m_nRate);
}

int64_t CSharedRate::Book(uint64_t nBytes, int64_t nNowNs)
{
    const int64_t nCost = TimeOf(std::min(nBytes, m_nBurst), m_nRate);
    int64_t nBooked = m_nBookedUntilNs.load(std::memory_order_relaxed);
    int64_t nNext = 0;
    do {
        // An idle schedule has room for a burst, no more.
        nNext = std::max(nBooked, nNowNs - m_nBurstNs) + nCost;
    } while (!m_nBookedUntilNs.compare_exchange_weak(nBooked, nNext, std::memory_order_relaxed));
    // The booked bytes are due once the schedule has run through them.
    return nNext;
}

void CSharedRate::GiveBack(uint64_t nBytes)
{
    if (m_nRate == 0 || nBytes == 0)
        return;
    // Never more time than the booking took (both round up). A schedule moved back past its idle
    // start is caught up by the next booking, which starts no earlier than a burst before now.
    const int64_t nTime = TimeOf(std::min(nBytes, m_nBurst), m_nRate);
    m_nBookedUntilNs.fetch_sub(nTime, std::memory_order_relaxed);
}

CReadGate::CReadGate(uint64_t nPeerRate, uint64_t nPeerBurst, CSharedRate* pTotal, int64_t nNowNs,
                     CSharedRate* pLoginShare)
    : m_pTotal(pTotal && pTotal->IsLimited() ? pTotal : nullptr),
      m_pLoginShare(m_pTotal && pLoginShare && pLoginShare->IsLimited() ? pLoginShare : nullptr)
{
    if (nPeerRate > 0) {
        m_peer = CTokenBucket(nPeerRate, nPeerBurst, nNowNs);
        m_nStep = StepOf(m_peer.Rate(), m_peer.Burst());
    }
}

ReadGrant CReadGate::Allow(int64_t nNowNs, size_t nWanted)
{
    ReadGrant grant;
    uint64_t nBytes = nWanted;
    if (m_peer.IsLimited()) {
        // Less than a step waits for the step: the few bytes earned since the last read are not
        // worth a read, and asking again at once would spin.
        const uint64_t nAvailable = m_peer.Available(nNowNs);
        if (nAvailable < m_nStep) {
            grant.m_nWakeNs = m_peer.WhenAvailable(m_nStep);
            return grant;
        }
        nBytes = std::min(nBytes, nAvailable);
    }
    if (m_pTotal) {
        if (m_nCredit == 0 && m_pLoginShare && m_nShareCredit == 0) {
            // A booking in the share is kept only when it may be read at once. Kept while it waits
            // for its turn, it would push every later one on, and connections that come faster
            // than the share serves them would book it ever further ahead.
            const uint64_t nQuantum = m_pLoginShare->Quantum();
            const int64_t nDueNs = m_pLoginShare->Book(nQuantum, nNowNs);
            if (nNowNs < nDueNs) {
                m_pLoginShare->GiveBack(nQuantum);
                grant.m_nWakeNs = nDueNs;
                return grant;
            }
            m_nShareCredit = nQuantum;
        }
        if (m_nCredit == 0) {
            // Before login no more than the share's booking is taken from the total.
            m_nCredit = m_pLoginShare ? m_nShareCredit : m_pTotal->Quantum();
            m_nCreditFromNs = m_pTotal->Book(m_nCredit, nNowNs);
        }
        if (nNowNs < m_nCreditFromNs) {
            grant.m_nWakeNs = m_nCreditFromNs;
            return grant;
        }
        nBytes = std::min(nBytes, m_nCredit);
    }
    grant.m_nBytes = static_cast<size_t>(nBytes);
    return grant;
}

void CReadGate::Charge(size_t nBytes)
{
    m_peer.Take(nBytes);
    m_nCredit -= std::min<uint64_t>(m_nCredit, nBytes);
    if (m_pLoginShare)
        m_nShareCredit -= std::min<uint64_t>(m_nShareCredit, nBytes);
}

void CReadGate::GiveBack()
{
    if (m_pTotal && m_nCredit > 0)
        m_pTotal->GiveBack(m_nCredit);
    if (m_pLoginShare && m_nShareCredit > 0)
        m_pLoginShare->GiveBack(m_nShareCredit);
    m_nCredit = 0;
    m_nShareCredit = 0;
}

void CReadGate::LoggedIn()
{
    if (m_pLoginShare && m_nShareCredit > 0)
        m_pLoginShare->GiveBack(m_nShareCredit);
    m_nShareCredit = 0;
    m_pLoginShare = nullptr;
}

CReadGate::CReadGate(CReadGate&& other) noexcept
{
    MoveFrom(other);
}

CReadGate& CReadGate::operator=(CReadGate&& other) noexcept
{
    if (this != &other) {
        GiveBack();
        MoveFrom(other);
    }
    return *this;
}

// The bookings go with the gate: the one moved from holds none to give back.
void CReadGate::MoveFrom(CReadGate& other) noexcept
{
    m_peer = other.m_peer;
    m_pTotal = other.m_pTotal;
    m_pLoginShare = other.m_pLoginShare;
    m_nStep = other.m_nStep;
    m_nCredit = std::exchange(other.m_nCredit, 0);
    m_nCreditFromNs = other.m_nCreditFromNs;
    m_nShareCredit = std::exchange(other.m_nShareCredit, 0);
}
