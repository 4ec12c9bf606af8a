// What a link does with a login the core never answers, and the source it reports for its peer.
#include "NetFixture.h"

#include "net/NetLog.h"

namespace {

class IoLinkLoginTest : public NetFixture {
protected:
    IoLinkLoginTest()
    {
        m_limits.m_nLoginAnswerMs = 300;
        m_limits.m_sourcePrefix.m_nV4Bits = 8;
        SetNetWarningSink([this](const std::string& strLine) { m_warnings.push_back(strLine); });
    }
    ~IoLinkLoginTest() override { SetNetWarningSink(nullptr); }

    std::vector<std::string> m_warnings;
};

} // namespace

// A core that takes a login and neither admits nor ends the peer (an admission it forgot) would
// leave the connection unread for good, with nothing said: the link ends it, and the operator is
// told which one.
TEST_F(IoLinkLoginTest, ALoginTheCoreNeverAnswersEndsTheConnectionWithAWarning)
{
    Connect(1);
    Connect(2);
    ASSERT_TRUE(Client(1).WriteAll(Concatenate({LoginFrame("V"), MakeFrame(5)})));
    ASSERT_TRUE(Client(2).WriteAll(Concatenate({MakeFrame(7)})));
    ASSERT_TRUE(WaitClosed(1)) << "the unanswered login's connection waits unread";
    ASSERT_TRUE(m_events.FindClosed(1)->reason.has_value());
    EXPECT_EQ(*m_events.FindClosed(1)->reason, "login not answered within 300 ms");
    EXPECT_EQ(m_warnings, std::vector<std::string>{"connection 1: login not answered within 300 ms"});
    EXPECT_EQ(m_frames[1].size(), 1u) << "what was behind the login was read";
    EXPECT_TRUE(Client(1).WaitForEof());
    EXPECT_EQ(m_events.ClosedCount(2), 0) << "a connection with no login was ended";
}

TEST_F(IoLinkLoginTest, AnAnsweredLoginIsNotEnded)
{
    Connect(1);
    m_events.m_onFrame = [&](ConnectionKey nFrom, const SharedFrame& frame) {
        TakeInto(nFrom, frame);
        if (m_frames[1].size() == 1)
            Link(1)->Admit(1u << 20);
    };
    ASSERT_TRUE(Client(1).WriteAll(Concatenate({LoginFrame("V"), MakeFrame(5)})));
    ASSERT_TRUE(SpinUntil([&] { return m_frames[1].size() == 2; }));
    // Past the bound of an answer: another login, never answered, is ended meanwhile.
    Connect(2);
    ASSERT_TRUE(Client(2).WriteAll(Concatenate({LoginFrame("W")})));
    ASSERT_TRUE(WaitClosed(2));
    EXPECT_EQ(m_events.ClosedCount(1), 0);
}

TEST_F(IoLinkLoginTest, TheSourceIsThePeersAddressCutToItsPrefix)
{
    EXPECT_EQ(Connect(1)->GetSource(), "127.0.0.0/8");
    EXPECT_EQ(Link(1)->GetRemoteAddress(), "127.0.0.1") << "the address itself is not cut";
}
