// The debug trace formats exactly and goes where it is told.

#include "WireTestSupport.h"

#include <gtest/gtest.h>

// Checks the formatting of trace lines, the swapping of sinks and the limiting of repeated lines.
// A sink receives each finished line, and setting a new one returns the old one, which has to be
// put back afterwards. The limiter is tried first with times passed in by hand, then through the
// codec's failure trace.
TEST(DebugTrace, FormatsIntoExactlyTheNeededLength)
{
    CTraceCapture trace;
    const std::string strLong(5000, 'x');
    // The width of 5 counts the point and the decimal, so 3.1 is padded to 003.1. The long text
    // shows that output is not cut to a small fixed buffer.
    DebugTrace("%s|%d|%05.1f|%c", strLong.c_str(), -42, 3.14159, 'z');
    DebugTrace("%s", "");
    DebugTrace("plain\n");
    ASSERT_EQ(trace.Lines().size(), 3u);
    EXPECT_EQ(trace.Lines()[0], strLong + "|-42|003.1|z");
    EXPECT_EQ(trace.Lines()[1], "");
    EXPECT_EQ(trace.Lines()[2], "plain\n");
}

TEST(DebugTrace, SinksNestAndRestore)
{
    std::vector<std::string> outer;
    // The sink holds a reference to the local vector, so it must be replaced before the test
    // returns.
    DebugTraceSink previous = SetDebugTraceSink([&outer](std::string_view s) { outer.emplace_back(s); });
    {
        // Leaving this scope brings the outer sink back, which the next trace line proves.
        CTraceCapture inner;
        DebugTrace("inner");
        EXPECT_EQ(inner.Lines(), std::vector<std::string>{"inner"});
    }
    DebugTrace("outer");
    EXPECT_EQ(outer, std::vector<std::string>{"outer"});
    SetDebugTraceSink(std::move(previous));
}

// One line per interval; the line after a quiet spell says how many it stands for.
TEST(DebugTrace, LimiterLetsOneLineThroughPerInterval)
{
    using namespace std::chrono_literals;
    CTraceLimiter limiter(1000ms);
    // Times are passed in, so the test never has to wait.
    const CTraceLimiter::Clock::time_point t0{};
    struct Step {
        std::chrono::milliseconds at;
        bool bLine;
        uint64_t nRepeats; // when a line is written
    };
    // The count includes the line being written: at 1000 ms it is 4, for that line and the three
    // held back before it. Each interval runs from the last line written, so 1500 ms is still too
    // early after 1000 ms.
    const Step steps[] = {
        {0ms, true, 1},    {1ms, false, 0},    {500ms, false, 0}, {999ms, false, 0},
        {1000ms, true, 4}, {1500ms, false, 0}, {5000ms, true, 2}, {9000ms, true, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.count());
        uint64_t nRepeats = 0;
        EXPECT_EQ(limiter.Admit(t0 + step.at, nRepeats), step.bLine);
        if (step.bLine) {
            EXPECT_EQ(nRepeats, step.nRepeats);
        }
    }
    uint64_t nRepeats = 0;
    EXPECT_FALSE(limiter.Admit(t0 + 9001ms, nRepeats));
    EXPECT_FALSE(limiter.Admit(t0 + 9002ms, nRepeats));
    // Taking the count also resets it, so the line at 9003 ms stands for itself alone.
    EXPECT_EQ(limiter.TakeHeldBack(), 2u);
    EXPECT_TRUE(limiter.Admit(t0 + 9003ms, nRepeats)) << "reported held-back lines end the interval";
    EXPECT_EQ(nRepeats, 1u);
}

TEST(DebugTrace, CodecFailuresInABurstAreCountedOnTheNextLine)
{
    std::vector<std::string> lines;
    DebugTraceSink previous = SetDebugTraceSink([&lines](std::string_view str) { lines.emplace_back(str); });
    // An hour is long enough that no second line gets through merely because time has passed.
    SetCodecTraceInterval(std::chrono::hours(1));
    for (int i = 0; i < 5; ++i)
        TraceCodecFailure();
    // The first of the five failures was written at once, and this reports the other four. It also
    // ends the interval, so the next failure is written immediately.
    FlushCodecTrace();
    FlushCodecTrace(); // nothing held back any more
    TraceCodecFailure();
    // The interval and the sink outlive this test, so both are put back for the tests that follow.
    SetCodecTraceInterval(kCodecTraceInterval);
    SetDebugTraceSink(std::move(previous));
    EXPECT_EQ(lines, (std::vector<std::string>{kCodecFailureLine,
                                               "Fatal internal socket error, catching and recovering (4 times since "
                                               "the last line)\n",
                                               kCodecFailureLine}));
}
