// The arithmetic of the read limits on a clock the test moves: what a bucket allows after a given
// time, when a connection may read again, and how the total is shared between senders that want
// more than it has, whatever order they ask in.

#include "net/ReadRate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int64_t kMs = 1000000;   // nanoseconds
constexpr int64_t kS = 1000 * kMs; // nanoseconds
// Far from the clock's zero, as a steady clock is.
constexpr int64_t kStart = 123456789 * kS;

TEST(ReadRateTest, ABucketAllowsItsBurstThenItsRate)
{
    struct Row {
        const char* pszFault;
        uint64_t nRate, nBurst;
        uint64_t nTakenFirst; // taken at the start
        int64_t nElapsedNs;
        uint64_t nAllowed;
    };
    const Row rows[] = {
        {"a new bucket is not full", 1000, 500, 0, 0, 500},
        {"burst 0 is not one second at the rate", 1000, 0, 0, 0, 1000},
        {"refill runs past the burst", 1000, 500, 0, 10 * kS, 500},
        {"an empty bucket refills too fast", 1000, 500, 500, 100 * kMs, 100},
        {"a millisecond at 1000 B/s is not one byte", 1000, 500, 500, 1 * kMs, 1},
        {"a part of a byte is counted as a byte", 1000, 500, 500, 999999, 0},
        {"refill past the burst from empty", 1000, 500, 500, 2 * kS, 500},
        {"a partly used bucket refills wrongly", 1000, 500, 200, 100 * kMs, 400},
        {"a high rate overflows", kMaxRateBytesPerS, kMaxRateBurstBytes, kMaxRateBurstBytes, 1 * kMs,
         kMaxRateBytesPerS / 1000},
        {"a high rate overflows when refilled for long", kMaxRateBytesPerS, kMaxRateBurstBytes, kMaxRateBurstBytes,
         3600 * kS, kMaxRateBurstBytes},
        {"a burst past the maximum is not clamped", 1000, kMaxRateBurstBytes + 1, 0, 0, kMaxRateBurstBytes},
        {"one byte a second earns too early", 1, 1, 1, kS - 1, 0},
        {"one byte a second earns too late", 1, 1, 1, kS, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        CTokenBucket bucket(row.nRate, row.nBurst, kStart);
        ASSERT_TRUE(bucket.IsLimited());
        ASSERT_GE(bucket.Available(kStart), row.nTakenFirst);
        bucket.Take(row.nTakenFirst);
        EXPECT_EQ(bucket.Available(kStart + row.nElapsedNs), row.nAllowed);
    }
}

TEST(ReadRateTest, ABucketSaysWhenItHasBytesAgain)
{
    struct Row {
        const char* pszFault;
        uint64_t nRate, nBurst, nWanted;
        int64_t nDueNs; // after the bucket was emptied at the start
    };
    const Row rows[] = {
        {"rounds down: reads ahead of the rate", 3, 10, 1, 333333334},
        {"a whole step", 1000, 1000, 20, 20 * kMs},
        {"more than the burst waits forever", 1000, 100, 1000, 100 * kMs},
        {"a fast rate", 1000000000, 1000000000, 64 * 1024, 64 * 1024},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        CTokenBucket bucket(row.nRate, row.nBurst, kStart);
        bucket.Take(bucket.Available(kStart));
        const int64_t nDue = bucket.WhenAvailable(row.nWanted);
        EXPECT_EQ(nDue - kStart, row.nDueNs);
        EXPECT_LT(bucket.Available(nDue - 1), std::min(row.nWanted, row.nBurst));
        EXPECT_GE(bucket.Available(nDue), std::min(row.nWanted, row.nBurst));
    }
}

TEST(ReadRateTest, NoLimitIsNoLimit)
{
    CReadGate gate;
    EXPECT_FALSE(gate.IsLimited());
    CSharedRate total(0);
    CReadGate unlimitedTotal(0, 0, &total, kStart);
    EXPECT_FALSE(unlimitedTotal.IsLimited());
    const ReadGrant grant = unlimitedTotal.Allow(kStart, 65536);
    EXPECT_EQ(grant.m_nBytes, 65536u);
}

// A gate under its own rate alone: the burst at once, then a step at a time, each when due.
TEST(ReadRateTest, AGateWaitsForItsNextStep)
{
    CReadGate gate(1000, 100, nullptr, kStart);
    ASSERT_TRUE(gate.IsLimited());
    ReadGrant grant = gate.Allow(kStart, 65536);
    EXPECT_EQ(grant.m_nBytes, 100u);
    gate.Charge(grant.m_nBytes);
    grant = gate.Allow(kStart, 65536);
    EXPECT_EQ(grant.m_nBytes, 0u);
    EXPECT_EQ(grant.m_nWakeNs - kStart, 20 * kMs) << "a fiftieth of a second at the rate";
    const int64_t nWake = grant.m_nWakeNs;
    EXPECT_EQ(gate.Allow(nWake - kMs, 65536).m_nBytes, 0u)
        << "a few bytes earned are read, and asked for again at once";
    grant = gate.Allow(nWake, 65536);
    EXPECT_EQ(grant.m_nBytes, 20u);
}

// Sender i offers a byte stream at nOffered[i] bytes a second (0: as much as it is allowed); the
// relay's threads ask for each sender in turn, in a fixed order, every millisecond, as a thread's
// loop pass would. Returns what each sender got read over nSeconds.
std::vector<uint64_t> Share(const std::vector<uint64_t>& offered, uint64_t nPeerRate, uint64_t nTotalRate, int nSeconds)
{
    CSharedRate total(nTotalRate);
    std::vector<CReadGate> gates;
    std::vector<int64_t> wake(offered.size(), kStart);
    std::vector<uint64_t> sent(offered.size(), 0), got(offered.size(), 0);
    for (size_t i = 0; i < offered.size(); ++i)
        gates.emplace_back(nPeerRate, 0, &total, kStart);
    for (int64_t nNow = kStart; nNow < kStart + nSeconds * kS; nNow += kMs) {
        for (size_t i = 0; i < offered.size(); ++i) {
            const int64_t nElapsed = nNow - kStart + kMs;
            sent[i] = offered[i] == 0 ? got[i] + 65536 : offered[i] * static_cast<uint64_t>(nElapsed) / kS;
            if (nNow < wake[i] || sent[i] == got[i])
                continue;
            const ReadGrant grant = gates[i].Allow(nNow, std::min<uint64_t>(sent[i] - got[i], 65536));
            if (grant.m_nBytes == 0) {
                wake[i] = grant.m_nWakeNs;
                continue;
            }
            gates[i].Charge(grant.m_nBytes);
            got[i] += grant.m_nBytes;
        }
    }
    return got;
}

TEST(ReadRateTest, TheTotalIsSharedEquallyAmongThoseThatWantMore)
{
    struct Row {
        const char* pszFault;
        std::vector<uint64_t> offered; // 0: flat out
        uint64_t nPeerRate, nTotalRate;
        std::vector<uint64_t> expected; // bytes a second
    };
    const Row rows[] = {
        {"one sender held below the total", {0}, 0, 1000000, {1000000}},
        {"the first asked takes more", {0, 0, 0, 0}, 0, 1000000, {250000, 250000, 250000, 250000}},
        {"a light sender slowed, or its leftover not shared", {0, 0, 100000}, 0, 1000000, {450000, 450000, 100000}},
        {"the peer limit not kept under the total", {0, 0}, 200000, 1000000, {200000, 200000}},
        {"a sender held by its own rate keeps the others from the rest",
         {0, 0, 0},
         400000,
         1000000,
         {333333, 333333, 333333}},
        {"many senders starve some", std::vector<uint64_t>(20, 0), 0, 2000000, std::vector<uint64_t>(20, 100000)},
        {"a small total is not shared", {0, 0}, 0, 10000, {5000, 5000}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        constexpr int kSeconds = 10;
        const std::vector<uint64_t> got = Share(row.offered, row.nPeerRate, row.nTotalRate, kSeconds);
        CSharedRate total(row.nTotalRate);
        const uint64_t nPeerBurst = row.nPeerRate > 0 ? CTokenBucket(row.nPeerRate, 0, 0).Burst() : 0;
        uint64_t nSum = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE("sender " + std::to_string(i));
            // Within 1 % over the run, beside what a sender may be ahead at any moment: its own
            // burst and a booking or two in the total.
            const double nExpected = static_cast<double>(row.expected[i]) * kSeconds;
            EXPECT_NEAR(static_cast<double>(got[i]), nExpected,
                        nExpected * 0.01 + static_cast<double>(nPeerBurst + 2 * total.Quantum()));
            nSum += got[i];
        }
        // Never more than the total, beyond its burst and one booking per sender.
        EXPECT_LE(nSum, row.nTotalRate * kSeconds + total.Burst() + got.size() * total.Quantum());
    }
}

// Bookings made at the same moment are served one after the other at the rate; an idle schedule
// has room for its burst and no more.
TEST(ReadRateTest, BookingsAreServedInTurn)
{
    CSharedRate total(1000000); // quantum 20000, burst 100000
    ASSERT_EQ(total.Quantum(), 20000u);
    ASSERT_EQ(total.Burst(), 100000u);
    std::vector<int64_t> due;
    for (int i = 0; i < 7; ++i)
        due.push_back(total.Book(total.Quantum(), kStart) - kStart);
    const std::vector<int64_t> expected = {-80 * kMs, -60 * kMs, -40 * kMs, -20 * kMs, 0, 20 * kMs, 40 * kMs};
    EXPECT_EQ(due, expected);
    // A second of idling refills the burst, not a second's worth.
    EXPECT_EQ(total.Book(total.Quantum(), kStart + 2 * kS) - kStart, 2 * kS - 80 * kMs);
}

// Connections come (one a millisecond), are read a byte and go, beside an admitted sender that
// wants all it can get: each is charged the byte it sent, not the booking it made, so the sender
// keeps the total. And connections that have not logged in and send flat out get no more than
// their share together.
TEST(ReadRateTest, ConnectionsThatHaveNotLoggedInCannotBookTheTotalAway)
{
    struct Row {
        const char* pszFault;
        bool bChurnSendsFlatOut; // the connections before login stay and send as much as they may
        uint64_t nSenderAtLeast; // bytes a second
        uint64_t nOthersAtMost;  // bytes a second, all of them together
    };
    constexpr uint64_t kTotal = 1000000;
    const Row rows[] = {
        {"a booking that is never read is charged", false, kTotal * 95 / 100, kTotal / 100},
        {"connections before login take more than their share", true, kTotal * 15 / 16 * 95 / 100,
         kTotal / kLoginShareDivisor * 105 / 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        ReadRates rates(0, 0, kTotal);
        CReadGate sender = rates.MakeGate(kStart);
        sender.LoggedIn();
        std::vector<CReadGate> staying;
        int64_t nSenderWake = kStart;
        std::vector<int64_t> wakes;
        uint64_t nSender = 0, nOthers = 0;
        constexpr int kSeconds = 10;
        for (int64_t nNow = kStart; nNow < kStart + kSeconds * kS; nNow += kMs) {
            if (row.bChurnSendsFlatOut) {
                if (staying.size() < 200) {
                    staying.push_back(rates.MakeGate(nNow));
                    wakes.push_back(nNow);
                }
                for (size_t i = 0; i < staying.size(); ++i) {
                    if (nNow < wakes[i])
                        continue;
                    const ReadGrant grant = staying[i].Allow(nNow, 65536);
                    if (grant.m_nBytes == 0)
                        wakes[i] = grant.m_nWakeNs;
                    staying[i].Charge(grant.m_nBytes);
                    nOthers += grant.m_nBytes;
                }
            } else {
                CReadGate passing = rates.MakeGate(nNow);
                const ReadGrant grant = passing.Allow(nNow, 65536);
                if (grant.m_nBytes > 0) {
                    passing.Charge(1);
                    ++nOthers;
                    passing.GiveBack(); // its socket ran dry; it closes next
                }
            }
            if (nNow >= nSenderWake) {
                const ReadGrant grant = sender.Allow(nNow, 65536);
                if (grant.m_nBytes == 0)
                    nSenderWake = grant.m_nWakeNs;
                sender.Charge(grant.m_nBytes);
                nSender += grant.m_nBytes;
            }
        }
        EXPECT_GE(nSender, row.nSenderAtLeast * kSeconds) << "the others read " << nOthers;
        EXPECT_LE(nOthers, row.nOthersAtMost * kSeconds + rates.m_loginShare.Burst() + rates.m_total.Burst());
    }
}

// What a closed connection booked and never read is free for the next booking at once.
TEST(ReadRateTest, AClosedGateGivesBackWhatItDidNotRead)
{
    CSharedRate total(1000000); // quantum 20000, burst 100000
    for (int i = 0; i < 5; ++i)
        total.Book(total.Quantum(), kStart); // the burst, booked
    {
        CReadGate gate(0, 0, &total, kStart);
        const ReadGrant grant = gate.Allow(kStart, 65536);
        EXPECT_EQ(grant.m_nBytes, 0u);
        EXPECT_EQ(grant.m_nWakeNs - kStart, 20 * kMs);
    }
    EXPECT_EQ(total.Book(total.Quantum(), kStart) - kStart, 20 * kMs) << "the closed gate's booking is still held";
}

} // namespace
