// The debug trace formats exactly and goes where it is told.

#include "WireTestSupport.h"

#include <gtest/gtest.h>

TEST(DebugTrace, FormatsIntoExactlyTheNeededLength)
{
    CTraceCapture trace;
    const std::string strLong(5000, 'x');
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
    DebugTraceSink previous = SetDebugTraceSink([&outer](std::string_view s) { outer.emplace_back(s); });
    {
        CTraceCapture inner;
        DebugTrace("inner");
        EXPECT_EQ(inner.Lines(), std::vector<std::string>{"inner"});
    }
    DebugTrace("outer");
    EXPECT_EQ(outer, std::vector<std::string>{"outer"});
    SetDebugTraceSink(std::move(previous));
}
