// Who may connect: the allow and deny files and the per-address limit. A refused address is
// closed at accept without a greeting, takes no connection number and does not pause accepting
// for anyone else; the files are read again on SIGHUP and when they change.

#include "DaemonFixture.h"
#include "SourceClient.h"
#include "support/FreePort.h"

#include <csignal>
#include <cstdio>

namespace {

using FirstWord = CSourceClient::FirstWord;

class CDaemonAccessTest : public CDaemonTest {
protected:
    std::string ListFile(const std::string& strName, const std::string& strText)
    {
        const std::string strPath = m_dir.File(strName);
        EXPECT_TRUE(WriteTextFile(strPath, strText));
        return strPath;
    }
    // Replaced by rename, as editors and configuration tools do.
    void ReplaceList(const std::string& strPath, const std::string& strText)
    {
        ASSERT_TRUE(WriteTextFile(strPath + ".new", strText));
        ASSERT_EQ(std::rename((strPath + ".new").c_str(), strPath.c_str()), 0);
    }
    FirstWord From(const std::string& strSource) { return FirstWordFrom(strSource, m_nPort, kDaemonWaitMs); }
    size_t Occurrences(const std::string& strText) const
    {
        const std::string strErr = m_daemon.Stderr();
        size_t nCount = 0;
        for (size_t nAt = strErr.find(strText); nAt != std::string::npos; nAt = strErr.find(strText, nAt + 1))
            ++nCount;
        return nCount;
    }
};

} // namespace

// With the factory pacing a greeted connection pauses accepting for 10 s: a refused one must not,
// or one denied address could keep everyone out by connecting over and over.
TEST_F(CDaemonAccessTest, DeniedAddressIsClosedUnheardWithoutNumberOrPause)
{
    ASSERT_NE(StartDaemon({"--deny", ListFile("deny", "# blocked\n127.0.0.2\n"), "-v"}), 0);

    CTestPeer first;
    ASSERT_TRUE(first.Connect(kRelayHost, m_nPort, kDaemonWaitMs));
    const auto nFirst = first.ReadWelcome(kDaemonWaitMs);
    ASSERT_TRUE(nFirst.has_value());
    first.Close(); // a departure before login: accepting resumes at once
    ASSERT_TRUE(m_daemon.WaitForStderr("ended before login", kDaemonWaitMs)) << m_daemon.Stderr();

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(From("127.0.0.2"), FirstWord::ClosedUnheard) << i;

    // Greeted at once (no pause was started) with the next number (none was used).
    CTestPeer second;
    ASSERT_TRUE(second.Connect(kRelayHost, m_nPort, kDaemonWaitMs));
    const auto nSecond = second.ReadWelcome(kDaemonWaitMs);
    ASSERT_TRUE(nSecond.has_value()) << m_daemon.Stderr();
    EXPECT_EQ(*nSecond, *nFirst + 1);

    EXPECT_TRUE(m_daemon.WaitForStderr("refused a connection from 127.0.0.2: on the deny list", kDaemonWaitMs));
    // The core's own numbering shows it too: the refused ones never reached it.
    EXPECT_TRUE(m_daemon.WaitForStderr("accepted connection 2 from ", kDaemonWaitMs)) << m_daemon.Stderr();
    EXPECT_TRUE(m_daemon.WaitForStderr(", greeted with number " + std::to_string(*nSecond), kDaemonWaitMs))
        << m_daemon.Stderr();
    EXPECT_EQ(Occurrences("accepted connection"), 2u) << m_daemon.Stderr();
}

TEST_F(CDaemonAccessTest, AllowListAdmitsOnlyItsAddresses)
{
    ASSERT_NE(StartDaemon({"--allow", ListFile("allow", "127.0.0.1\n127.0.0.8/29\n"), "--accept-pause-ms", "0", "-v"}),
              0);
    EXPECT_EQ(From("127.0.0.2"), FirstWord::ClosedUnheard);
    EXPECT_EQ(From("127.0.0.9"), FirstWord::Greeted);
    EXPECT_EQ(From("127.0.0.16"), FirstWord::ClosedUnheard);
    auto pServer = AdmitServer("S");
    EXPECT_NE(pServer, nullptr);
    EXPECT_TRUE(m_daemon.WaitForStderr("refused a connection from 127.0.0.2: not on the allow list", kDaemonWaitMs));
}

TEST_F(CDaemonAccessTest, ListsAreReadAgainWhenChangedAndOnSighup)
{
    const std::string strDeny = ListFile("deny", "127.0.0.2\n");
    ASSERT_NE(StartDaemon({"--deny", strDeny, "--accept-pause-ms", "0"}), 0);
    EXPECT_EQ(From("127.0.0.2"), FirstWord::ClosedUnheard);

    // Changed on disk: read again within about a second, without a signal.
    ReplaceList(strDeny, "127.0.0.3\n");
    ASSERT_TRUE(m_daemon.WaitForStderr("read the deny file", kDaemonWaitMs)) << m_daemon.Stderr();
    EXPECT_NE(m_daemon.Stderr().find("info: read the deny file"), std::string::npos) << "a list read is no warning";
    EXPECT_EQ(From("127.0.0.2"), FirstWord::Greeted);
    EXPECT_EQ(From("127.0.0.3"), FirstWord::ClosedUnheard);

    // A list that does not parse leaves the one in force.
    ReplaceList(strDeny, "127.0.0.3\nnot an address\n");
    ASSERT_TRUE(m_daemon.WaitForStderr("warn: the deny file", kDaemonWaitMs)) << m_daemon.Stderr();
    ASSERT_TRUE(m_daemon.WaitForStderr(
        "line 2: not an address or range: not an address; the list in force is unchanged", kDaemonWaitMs))
        << m_daemon.Stderr();
    EXPECT_EQ(From("127.0.0.3"), FirstWord::ClosedUnheard);
    EXPECT_EQ(From("127.0.0.2"), FirstWord::Greeted);

    // Written in place and announced with SIGHUP: read at once.
    ASSERT_TRUE(WriteTextFile(strDeny, "127.0.0.2\n"));
    const size_t nReadsBefore = Occurrences("read the deny file");
    ASSERT_TRUE(m_daemon.Signal(SIGHUP));
    for (int i = 0; i < 500 && Occurrences("read the deny file") == nReadsBefore; ++i)
        m_daemon.WaitForStderr("\x01", 10);
    ASSERT_GT(Occurrences("read the deny file"), nReadsBefore) << m_daemon.Stderr();
    EXPECT_EQ(From("127.0.0.2"), FirstWord::ClosedUnheard);
    EXPECT_EQ(From("127.0.0.3"), FirstWord::Greeted);
    EXPECT_TRUE(m_daemon.IsRunning());
}

TEST_F(CDaemonAccessTest, AListFileThatDoesNotParseStopsTheStart)
{
    ASSERT_TRUE(
        m_daemon.Spawn({"--password-file", PasswordFile(kRelayPassword), "--port", std::to_string(FindFreePort()),
                        "--deny", ListFile("deny", "127.0.0.1\n127.0.0.300\n")}));
    EXPECT_TRUE(ExitedWith(m_daemon.WaitForExit(kDaemonWaitMs), 78)) << m_daemon.FailureText();
    EXPECT_NE(m_daemon.Stderr().find("line 2: not an address or range: 127.0.0.300"), std::string::npos)
        << m_daemon.Stderr();

    ASSERT_TRUE(m_daemon.Spawn({"--password-file", PasswordFile(kRelayPassword), "--port",
                                std::to_string(FindFreePort()), "--allow", m_dir.File("missing")}));
    EXPECT_TRUE(ExitedWith(m_daemon.WaitForExit(kDaemonWaitMs), 78)) << m_daemon.FailureText();
    EXPECT_NE(m_daemon.Stderr().find("cannot read the allow file"), std::string::npos) << m_daemon.Stderr();
}

// Counted at accept, whether the connection has logged in or not; a place comes back when its
// connection ends.
TEST_F(CDaemonAccessTest, PerAddressLimitCountsOpenConnections)
{
    ASSERT_NE(StartDaemon({"--max-per-address", "2", "--accept-pause-ms", "0", "-v"}), 0);
    auto pServer = AdmitServer("S");
    ASSERT_NE(pServer, nullptr);
    CSourceClient waiting;
    ASSERT_TRUE(waiting.Connect("127.0.0.1", m_nPort));
    ASSERT_EQ(waiting.WaitForFirstWord(kDaemonWaitMs), FirstWord::Greeted);

    EXPECT_EQ(From("127.0.0.1"), FirstWord::ClosedUnheard);
    EXPECT_EQ(From("127.0.0.2"), FirstWord::Greeted);
    EXPECT_TRUE(m_daemon.WaitForStderr("refused a connection from 127.0.0.1: too many connections from the address",
                                       kDaemonWaitMs));

    // The admitted server leaves: its place is free again once the relay has seen it go.
    pServer.reset();
    ASSERT_TRUE(m_daemon.WaitForStdout("server removed: S", kDaemonWaitMs)) << m_daemon.FailureText();
    EXPECT_EQ(From("127.0.0.1"), FirstWord::Greeted);
}
