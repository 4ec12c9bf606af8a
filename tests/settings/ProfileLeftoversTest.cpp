// What a relay that was killed leaves in and beside its profile, and how the next start clears it.

#include "settings/ProfileFile.h"
#include "settings/ProfilePresence.h"

#include "TempProfile.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ProfileLeftoversTest : public TempProfileTest {
protected:
    // Returns every name in the directory except the profile's own, so strangers such as a backup
    // are counted too. An empty result means that at most the profile is left. The order is
    // whatever the directory iterator gives, so a caller that compares lists has to sort first.
    std::vector<std::string> Temporaries() const
    {
        std::vector<std::string> names = DirectoryEntries();
        std::erase(names, "vexa-relayd.INI");
        return names;
    }
    // The infix follows the whole profile path, so the suffix "abc" names vexa-relayd.INI.tmp-abc
    // in the test's directory.
    std::string TemporaryPath(const std::string& strSuffix) const
    {
        return m_strPath + CProfileFile::kTemporaryInfix + strSuffix;
    }
    // The stream closes the file on return, so a touched file is neither open nor locked unless
    // the test opens it again.
    static void Touch(const std::string& strPath)
    {
        std::ofstream out(strPath);
        out << "[Connection]\nPwd=abc\n";
    }
};

// A row whose strAfter equals strFile describes a profile that the cleaning must leave byte for
// byte as it was.
struct PresenceCase {
    const char* pszName;
    std::string strFile;
    std::string strAfter;
};

const PresenceCase kPresenceRows[] = {
    {"records of both roles under IPv4 addresses go",
     "[Connection]\nPort=9000\n[127.0.0.1]\nServer Name=S\nViewer Name=V\n[10.0.0.1]\nviewer name=W\n",
     "[Connection]\nPort=9000\n"},
    {"the Connection section stays even with a presence key in it", "[Connection]\nPort=9000\nServer Name=S\n",
     "[Connection]\nPort=9000\nServer Name=S\n"},
    {"a section named by an address with another key in it stays",
     "[10.0.0.1]\nServer Name=S\nNote=mine\n[Connection]\nPort=9000\n",
     "[10.0.0.1]\nServer Name=S\nNote=mine\n[Connection]\nPort=9000\n"},
    {"a section not named by an address stays", "[Servers]\nServer Name=S\n", "[Servers]\nServer Name=S\n"},
    {"an address section without keys stays", "[10.0.0.1]\n; empty\n", "[10.0.0.1]\n; empty\n"},
    {"a record of an unknown address, before the first section, goes; comments stay",
     "; mine\nServer Name=S\n[Connection]\nPort=9000\n", "; mine\n[Connection]\nPort=9000\n"},
    {"an IPv6 address", "[::1]\nViewer Name=V\n[Connection]\nPort=9000\n", "[Connection]\nPort=9000\n"},
    {"not quite an address", "[10.0.0]\nServer Name=S\n[10.0.0.256]\nServer Name=T\n",
     "[10.0.0]\nServer Name=S\n[10.0.0.256]\nServer Name=T\n"},
    {"comments and other sections around a record stay",
     "[Connection]\r\nPort=9000\r\n[127.0.0.1]\r\nServer Name=S\r\n; about Other\r\n[Other]\r\nA=1\r\n",
     "[Connection]\r\nPort=9000\r\n; about Other\r\n[Other]\r\nA=1\r\n"},
};

TEST_F(ProfileLeftoversTest, PresenceRecordsOfAnEarlierRunAreRecognisedByTheirShape)
{
    for (const PresenceCase& row : kPresenceRows) {
        SCOPED_TRACE(row.pszName);
        WriteRaw(row.strFile);
        CProfileFile profile(m_strPath);
        CProfilePresence presence(profile);
        // The return value must tell whether the text changed: true for the first row, which loses
        // two sections, and false for the second, which keeps everything.
        EXPECT_EQ(presence.RemoveLeftovers(), row.strFile != row.strAfter);
        EXPECT_EQ(ReadRaw(), row.strAfter);
    }
}

TEST_F(ProfileLeftoversTest, OnlyUnlockedTemporariesOfOurOwnPatternAreRemoved)
{
    WriteRaw("[Connection]\nPort=9000\n");
    Touch(TemporaryPath("Ab3dE9"));
    Touch(TemporaryPath("zzzzzz"));
    // Written by someone else, or not our pattern: stay.
    Touch(m_strPath + ".backup");
    Touch(TemporaryPath("abc"));
    Touch(TemporaryPath("abcdefg"));
    Touch(TemporaryPath("ab-def"));
    Touch((m_dir / "other.INI.tmp-Ab3dE9").string());
    // A relay writing right now holds its lock.
    const std::string strBusy = TemporaryPath("busy01");
    Touch(strBusy);
    // A flock lock belongs to the open file description, so another open of the same file
    // conflicts with it even within this process. No second process is needed to play the busy
    // writer.
    const int nBusy = ::open(strBusy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nBusy, 0);
    ASSERT_EQ(::flock(nBusy, LOCK_EX), 0);

    CProfileFile profile(m_strPath);
    // The two are Ab3dE9 and zzzzzz. The busy descriptor is closed only after this call, because
    // closing it gives up the lock.
    EXPECT_EQ(profile.RemoveLeftoverTemporaries(), 2);
    ::close(nBusy);

    std::vector<std::string> left = Temporaries();
    // In this order "tmp-ab-def" comes before "tmp-abc", because '-' sorts below 'c'.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"other.INI.tmp-Ab3dE9", "vexa-relayd.INI.backup",
                                              "vexa-relayd.INI.tmp-ab-def", "vexa-relayd.INI.tmp-abc",
                                              "vexa-relayd.INI.tmp-abcdefg", "vexa-relayd.INI.tmp-busy01"}));
    EXPECT_EQ(ReadRaw(), "[Connection]\nPort=9000\n");
}

// A writer in a child process, killed with SIGKILL while a temporary file exists, again and again
// until one kill has left a temporary file behind. The profile must still read whole, and the
// start-up cleaning must leave nothing but the profile, minus the dead writer's presence record.
TEST_F(ProfileLeftoversTest, KilledWriterLeavesNothingOnceTheNextStartHasCleaned)
{
    WriteRaw("[Connection]\nPort=9000\nPwd=first\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int nRounds = 0;
    // Seeing a temporary file does not mean the kill will leave one: the child may finish that
    // write before the signal arrives. Hence the rounds, limited both by number and by one
    // deadline shared with the inner wait.
    while (Temporaries().empty() && nRounds < 200 && std::chrono::steady_clock::now() < deadline) {
        ++nRounds;
        const pid_t nChild = ::fork();
        ASSERT_GE(nChild, 0);
        if (nChild == 0) {
            CProfileFile profile(m_strPath);
            // The loop has no exit, so the child never falls through into the parent's half of the
            // test. Only the signal ends it.
            for (unsigned n = 0;; ++n) {
                profile.WriteString("Connection", "Pwd", n % 2 == 0 ? "second" : "first");
                profile.WriteString("127.0.0.1", "Server Name", "S" + std::to_string(n));
            }
        }
        // Busy until the child is inside a write; no sleep, so the kill lands mid-write.
        while (Temporaries().empty() && std::chrono::steady_clock::now() < deadline)
            ::sched_yield();
        ::kill(nChild, SIGKILL);
        int nStatus = 0;
        // Reaping the child also makes sure that it is gone, with its descriptors and locks,
        // before the profile is read and cleaned.
        ASSERT_EQ(::waitpid(nChild, &nStatus, 0), nChild);
        ASSERT_TRUE(WIFSIGNALED(nStatus));

        const CProfileFile profile(m_strPath);
        // The child never writes Port, so a missing or different value means that a kill damaged
        // the rest of the file.
        ASSERT_EQ(profile.GetString("Connection", "Port"), "9000") << ReadRaw();
        const std::string strPwd = profile.GetString("Connection", "Pwd");
        // Either the old or the new value is fine, depending on when the kill came. An empty or
        // cut value is not.
        ASSERT_TRUE(strPwd == "first" || strPwd == "second") << ReadRaw();
    }
    // Without a leftover file the cleaning below would have nothing to prove.
    ASSERT_FALSE(Temporaries().empty()) << "no kill landed inside a write in " << nRounds << " rounds";

    // What the next start does: the controller's initialisation, then its Start.
    CProfileFile profile(m_strPath);
    EXPECT_GE(profile.RemoveLeftoverTemporaries(), 1);
    CProfilePresence presence(profile);
    // The result is not checked, because the kill may have come before the first presence record
    // reached the profile.
    presence.RemoveLeftovers();
    EXPECT_TRUE(Temporaries().empty());
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](const std::string& strLine) { return strLine.starts_with("["); }),
        1)
        << ReadRaw();
    EXPECT_EQ(profile.GetString("Connection", "Port"), "9000");
    EXPECT_EQ(profile.GetString("127.0.0.1", "Server Name"), "");
}

} // namespace
