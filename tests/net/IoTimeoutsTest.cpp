// The deadlines of a connection, decided at a time the test gives: no socket, no clock.

#include "net/IoTimeouts.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using Clock = CIoTimeouts::Clock;
using std::chrono::milliseconds;

const Clock::time_point kStart = Clock::time_point(std::chrono::hours(1));

// Zero for the I/O timeout or the frame deadline switches that check off, which lets a row test
// one of them alone.
NetLimits Limits(int nIoTimeoutMs, int nFrameDeadlineMs, uint32_t nMinRate)
{
    NetLimits limits;
    limits.m_nIoTimeoutMs = nIoTimeoutMs;
    limits.m_nFrameDeadlineMs = nFrameDeadlineMs;
    limits.m_nMinFrameBytesPerS = nMinRate;
    return limits;
}

// A row without an expiry expects the connection to live on; if it also gives no next time, Check
// must ask for no further look.
struct Row {
    const char* pszFault; // what the row catches
    NetLimits limits;
    ConnectionProgress progress;
    int nAtMs; // checked this long after kStart
    std::optional<CloseCause> expired;
    std::optional<int> nNextMs; // when it must be looked at again, after kStart
};

// Every timestamp starts at kStart, and a frame counts as begun once it has any bytes.
// nHeldInFrameMs is holding time already over, while nHeldUntilMs is a hold that ends that long
// after kStart.
ConnectionProgress Progress(bool bOutput, size_t nFrameBytes, int nHeldInFrameMs = 0,
                            std::optional<int> nHeldUntilMs = std::nullopt)
{
    ConnectionProgress progress;
    progress.m_lastRead = progress.m_lastWrite = progress.m_frameStart = kStart;
    progress.m_bOutputWaiting = bOutput;
    progress.m_bInFrame = nFrameBytes > 0;
    progress.m_nFrameBytes = nFrameBytes;
    progress.m_heldInFrame = milliseconds(nHeldInFrameMs);
    if (nHeldUntilMs)
        progress.m_heldUntil = kStart + milliseconds(*nHeldUntilMs);
    return progress;
}

TEST(IoTimeoutsTest, EachDeadlineExpiresExactlyWhenItIsDue)
{
    // A frame is due at the later of its deadline and the time its bytes earn at the minimum rate.
    // At 1000 bytes per second, 14 bytes earn only 14 ms, so the 150 ms deadline stands; 1000
    // bytes earn 1000 ms and outlive it. Time held back is added on top: 150 + 100 = 250 ms. While
    // a hold lasts nothing expires, and the next look is at its end, as with 900.
    const Row rows[] = {
        {"output waiting expires at the timeout, not before", Limits(200, 0, 0), Progress(true, 0), 199, std::nullopt,
         200},
        {"output waiting expires at the timeout", Limits(200, 0, 0), Progress(true, 0), 200, CloseCause::IoTimeout,
         std::nullopt},
        {"a frame half in expires at the timeout", Limits(200, 0, 0), Progress(false, 10), 200, CloseCause::IoTimeout,
         std::nullopt},
        {"a frame held back waits for the relay, not for the peer", Limits(200, 0, 0), Progress(false, 10, 0, 5000),
         4000, std::nullopt, 5000},
        {"a frame below the rate ends at its deadline", Limits(0, 150, 1000), Progress(false, 14), 150,
         CloseCause::FrameDeadline, std::nullopt},
        {"a frame below the rate lives until its deadline", Limits(0, 150, 1000), Progress(false, 14), 149,
         std::nullopt, 150},
        {"a frame ahead of the rate outlives the deadline", Limits(0, 150, 1000), Progress(false, 1000), 400,
         std::nullopt, 1000},
        {"a frame that falls behind the rate ends when it does", Limits(0, 150, 1000), Progress(false, 1000), 1000,
         CloseCause::FrameDeadline, std::nullopt},
        {"time held back for the rate limits is not the frame's", Limits(0, 150, 1000), Progress(false, 14, 100), 200,
         std::nullopt, 250},
        {"a frame held back now is looked at once it is read again", Limits(0, 150, 1000), Progress(false, 14, 0, 900),
         800, std::nullopt, 900},
        {"no deadline without a frame", Limits(0, 150, 1000), Progress(true, 0), 100000, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        const CIoTimeouts timeouts(row.limits);
        // Starts at the latest possible time, so a row without a deadline can show that Check left
        // it alone.
        Clock::time_point next = Clock::time_point::max();
        const auto reason = timeouts.Check(row.progress, kStart + milliseconds(row.nAtMs), next);
        EXPECT_EQ(reason ? std::optional<CloseCause>(reason->m_cause) : std::nullopt, row.expired);
        // For an expired row the next time is not examined, since the connection is over.
        if (row.nNextMs) {
            EXPECT_EQ(next, kStart + milliseconds(*row.nNextMs));
        } else if (!row.expired) {
            EXPECT_EQ(next, Clock::time_point::max());
        }
    }
}

TEST(IoTimeoutsTest, AFrameLateForItsDeadlineSaysHowFarItGot)
{
    const CIoTimeouts timeouts(Limits(0, 150, 1000));
    Clock::time_point next = Clock::time_point::max();
    // Checked 1 ms past the deadline, so the text must give the time really taken, 151 ms, and not
    // the 150 ms allowed.
    const auto reason = timeouts.Check(Progress(false, 14), kStart + milliseconds(151), next);
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->Text(), "frame not completed in time: 14 bytes in 151 ms");
}

} // namespace
