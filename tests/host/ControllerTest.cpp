// The controller on a real event loop, with a recording console, real sockets and loopback peers,
// in a working directory of its own: loading the profile, Start, Stop and what the profile keeps.

#include "host/RelayController.h"
#include "host/StartUp.h"
#include "settings/ConnectionSettings.h"

#include "EventSpin.h"
#include "ProfileText.h"
#include "RecordingConsole.h"
#include "TempDir.h"
#include "support/FreePort.h"
#include "testpeer/TestPeer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Each test builds a controller over a recording console, fills in the console's port and password
// fields as an operator would, and checks what Start, Stop or destruction does to the console, the
// profile file and the connected peers. The fixture gives every test its own working directory, so
// the profile one test writes is not seen by another. The order matters: MakeController comes
// first, because Initialise overwrites the fields, and only then are the fields set and Start
// called. Peer calls that need an answer from the controller run inside RunWhileSpinning, since
// the controller lives in this same process.
constexpr int kWaitMs = 5000;
const std::string kLoopback = "127.0.0.1";

using Lines = std::vector<std::string>;

// 255 bytes, every printable ASCII character, including the ones Base64 and INI files treat
// specially.
std::string LongPassword()
{
    // The characters run from '!' (33) to '~' (126) and then start over, as 33 + 93 = 126. The
    // last one has i = 254, and 254 % 94 = 66 gives 'c'.
    std::string strPassword;
    for (int i = 0; strPassword.size() < 255; ++i)
        strPassword += static_cast<char>('!' + i % 94);
    return strPassword;
}

class CControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old directory is kept because TearDown has to go back to it.
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        m_strOldDir = cwd;
        ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
        // The path has to come out relative to the working directory: the helpers below look for
        // the file in m_dir, not in /usr/bin.
        m_settings.m_strProfilePath = ProfilePathForExecutable("/usr/bin/vexa-relayd");
        // Long enough that only Stop can end a waiting connection here; short pauses so that the
        // peers of one test are admitted one after the other at once.
        m_settings.m_relayLimits.m_nAdmissionTimeoutMs = 60000;
        // AdmitServers logs its peers in one by one, so every further name has to wait out this
        // pause.
        m_settings.m_relayLimits.m_nAcceptPauseMs = 10;
    }

    void TearDown() override
    {
        // The controller goes before the directory changes back. Ending a running one still edits
        // the profile, and by a relative path that would then lead to the wrong folder.
        m_pController.reset();
        ASSERT_EQ(chdir(m_strOldDir.c_str()), 0);
    }

    CRelayController& MakeController()
    {
        // The old controller is destroyed first. With the assignment below alone, the new one
        // would be built while the old one still lived, sharing its console and profile and
        // perhaps holding a port.
        m_pController.reset();
        m_pController = std::make_unique<CRelayController>(m_console, m_settings);
        m_pController->Initialise();
        return *m_pController;
    }

    std::string Profile() const { return ReadTextFile(m_dir.File("vexa-relayd.INI")); }
    bool ProfileExists() const { return FileExists(m_dir.File("vexa-relayd.INI")); }

    // Starts on a free port with the password; the port it listens on.
    uint16_t StartOnFreePort(const std::string& strPassword = "pw")
    {
        // MakeController must have run before this, as m_pController is used without a check.
        std::string strError;
        // A port that was free when FindFreePort looked can be taken by another process before
        // Start binds it, so a failed start is tried again with a new port, five times at most.
        for (int nTry = 0; nTry < 5; ++nTry) {
            const uint16_t nPort = FindFreePort();
            m_console.m_strPortField = std::to_string(nPort);
            m_console.m_strPasswordField = strPassword;
            if (m_pController->Start(strError) == CRelayController::StartResult::Started)
                return nPort;
        }
        // The ASSERT macros need a function that returns void, so the failure is recorded here and
        // 0 returned. Callers check for 0 before they go on.
        ADD_FAILURE() << "no free port to start on: " << strError;
        return 0;
    }

    // Logs in servers with the given names, one after the other, and waits until the console lists
    // them all.
    std::vector<std::unique_ptr<CTestPeer>> AdmitServers(uint16_t nPort, const Lines& names,
                                                         const std::string& strPassword = "pw")
    {
        // The limit of 4 * kWaitMs, 20 seconds, covers all the logins together, while each single
        // login has kWaitMs.
        auto peers = RunWhileSpinning(
            [&] {
                std::vector<std::unique_ptr<CTestPeer>> admitted;
                for (const auto& strName : names) {
                    std::string strError;
                    auto pPeer = ConnectAndLogin(kLoopback, nPort, strName, 0, strPassword, kWaitMs, &strError);
                    if (!pPeer) {
                        // The peers admitted so far are still returned, so a caller has to compare
                        // the number it got with the number of names.
                        ADD_FAILURE() << strName << ": " << strError;
                        break;
                    }
                    admitted.push_back(std::move(pPeer));
                }
                return admitted;
            },
            4 * kWaitMs);
        EXPECT_TRUE(peers.has_value());
        // This compares with the whole list on the console, so it holds only if no other server is
        // listed. A second call in one test works after Stop has emptied the list.
        EXPECT_TRUE(SpinUntil([&] { return m_console.m_servers.Names().size() == names.size(); }, kWaitMs))
            << "servers listed: " << m_console.m_servers.Joined();
        return peers ? std::move(*peers) : std::vector<std::unique_ptr<CTestPeer>>{};
    }

    CTempDir m_dir;
    std::string m_strOldDir;
    CRecordingConsole m_console;
    ControllerSettings m_settings;
    // Declared last and so destroyed first, while the console and settings it was built from still
    // exist.
    std::unique_ptr<CRelayController> m_pController;
};

// After Stop a peer finds its connection ended and nothing sent before the end.
void ExpectEndedWithoutMessage(CTestPeer& peer, const std::string& strWho)
{
    SCOPED_TRACE(strWho);
    // The byte count catches what Receive alone would not show: part of a message sent just before
    // the end raises the count without making a message.
    const uint64_t nBefore = peer.BytesReceived();
    // Nothing turns the event loop during this call, so the controller must have ended the
    // connection by the time Stop or its destructor returned.
    const auto message = peer.Receive(kWaitMs);
    EXPECT_FALSE(message.has_value()) << "a message came: kind " << int(message ? message->m_nKind : 0);
    // A missing message could also mean that the wait ran out; only Closed shows that the
    // connection ended.
    EXPECT_EQ(peer.LastWait(), WaitResult::Closed);
    EXPECT_EQ(peer.BytesReceived(), nBefore);
}

} // namespace

TEST_F(CControllerTest, WithoutProfileShowsTheFactorySettingsAndCreatesNoFile)
{
    CRelayController& controller = MakeController();
    EXPECT_EQ(m_console.m_strPortField, "8370");
    EXPECT_EQ(m_console.m_strPasswordField, "wemb");
    EXPECT_EQ(controller.Port(), 8370u);
    EXPECT_EQ(controller.Password(), "wemb");
    EXPECT_FALSE(controller.IsRunning());
    EXPECT_EQ(m_console.CountOf("SetRunning 1"), 0u);
    EXPECT_EQ(m_console.CountOf("SetRunning 0"), 1u) << "Initialise applies the Idle state";
    EXPECT_FALSE(ProfileExists());
}

TEST_F(CControllerTest, ProfileGivesThePortAndPasswordShown)
{
    // pszFault names the mistake a row would catch, not the expected result, and labels the row in
    // a failure report.
    struct Row {
        const char* pszFault;
        std::string strProfile;
        std::string strPort;
        std::string strPassword;
    };
    // Port text is read as far as its digits go, so "12ab" shows 12, and empty text falls back to
    // 8370. An empty stored password falls back to the factory one. A port of 80 is shown as
    // stored, although Start would refuse it: the range is checked at Start, not at load.
    const Row rows[] = {
        {"stored port and password ignored", ConnectionProfile("9000", EncodeStoredPassword("s3cret")), "9000",
         "s3cret"},
        {"port text must be a whole number", ConnectionProfile("12ab", EncodeStoredPassword("s3cret")), "12", "s3cret"},
        {"empty port text taken as 0", ConnectionProfile("", EncodeStoredPassword("s3cret")), "8370", "s3cret"},
        {"padded stored password misread", ConnectionProfile("9000", EncodeStoredPassword("s3cre") + "="), "9000",
         "s3cre"},
        {"empty stored password kept empty", ConnectionProfile("9000", ""), "9000", "wemb"},
        {"other sections taken for the relay's", "[Other]\nPort=1\nPwd=x\n", "8370", "wemb"},
        {"port outside the range refused at load", ConnectionProfile("80", ""), "80", "wemb"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        // The file has to be in place before MakeController, which is where the profile is loaded.
        ASSERT_TRUE(WriteTextFile(m_dir.File("vexa-relayd.INI"), row.strProfile));
        CRelayController& controller = MakeController();
        EXPECT_EQ(m_console.m_strPortField, row.strPort);
        EXPECT_EQ(m_console.m_strPasswordField, row.strPassword);
        EXPECT_EQ(controller.Password(), row.strPassword);
        EXPECT_FALSE(controller.IsRunning());
    }
}

TEST_F(CControllerTest, StartListensAndSavesTheFiveKeysInOrder)
{
    CRelayController& controller = MakeController();
    const uint16_t nPort = StartOnFreePort("open sesame");
    ASSERT_NE(nPort, 0);
    EXPECT_TRUE(controller.IsRunning());
    EXPECT_EQ(controller.ListeningPort(), nPort);
    EXPECT_TRUE(m_console.LastRunning());
    EXPECT_EQ(m_console.CountOf("ShowConsole 0"), 1u) << "Start hides the console";

    const auto lines = SectionLines(Profile(), "Connection");
    ASSERT_TRUE(lines.has_value()) << Profile();
    // The whole section is compared, so an extra key, a missing one or a different order fails as
    // well.
    EXPECT_EQ(*lines, (Lines{"IP=localhost", "Port=" + std::to_string(nPort),
                             "Pwd=" + EncodeStoredPassword("open sesame"), "Alias=Vexa Server", "Colors=0"}));
    EXPECT_EQ(Profile().find("open sesame"), std::string::npos) << "the password in clear";

    // Listening for real: a peer is greeted.
    const auto greeted = RunWhileSpinning(
        [&] {
            CTestPeer peer;
            return peer.Connect(kLoopback, nPort, kWaitMs) && peer.ReadWelcome(kWaitMs).has_value();
        },
        2 * kWaitMs);
    // The result is optional: this one comparison fails both when no result came in time and when
    // the peer was not greeted.
    EXPECT_EQ(greeted, true);
}

TEST_F(CControllerTest, LongestPasswordIsReadBackWholeByTheNextRun)
{
    const std::string strPassword = LongPassword();
    ASSERT_EQ(strPassword.size(), 255u);
    MakeController();
    const uint16_t nPort = StartOnFreePort(strPassword);
    ASSERT_NE(nPort, 0);
    // The first run is stopped and destroyed, so the second can learn the password and port only
    // from the file.
    m_pController->Stop();
    m_pController.reset();

    const auto lines = SectionLines(Profile(), "Connection");
    ASSERT_TRUE(lines.has_value());
    ASSERT_EQ(lines->size(), 5u) << "the stored password must stay on one line:\n" << Profile();

    // StartOnFreePort typed the password and port into the old console. A fresh one makes sure
    // that the values checked below were put there by the second controller's load.
    m_console = CRecordingConsole();
    CRelayController& second = MakeController();
    EXPECT_EQ(m_console.m_strPasswordField, strPassword);
    EXPECT_EQ(second.Password(), strPassword);
    EXPECT_EQ(m_console.m_strPortField, std::to_string(nPort));
}

TEST_F(CControllerTest, PortInUseReportsWhyAndStaysIdle)
{
    // The holder keeps its port occupied until the test ends, so Start cannot get it.
    CPortHolder holder;
    ASSERT_NE(holder.Port(), 0);
    CRelayController& controller = MakeController();
    // Set after MakeController, because Initialise fills the field with the port from the profile
    // or the factory settings.
    m_console.m_strPortField = std::to_string(holder.Port());
    std::string strError;
    EXPECT_EQ(controller.Start(strError), CRelayController::StartResult::ListenFailed);
    EXPECT_FALSE(strError.empty()) << "the operator must be told why";
    EXPECT_FALSE(controller.IsRunning());
    EXPECT_EQ(m_console.CountOf("SetRunning 1"), 0u) << "Running shown although nothing listens";
    EXPECT_FALSE(m_console.LastRunning());
    EXPECT_EQ(m_console.CountOf("ShowConsole 0"), 0u) << "console hidden although Start failed";

    // Still usable: the next Start on a free port runs.
    EXPECT_NE(StartOnFreePort(), 0);
    EXPECT_TRUE(controller.IsRunning());
}

TEST_F(CControllerTest, RejectedFieldsLeaveTheRelayIdle)
{
    struct Row {
        const char* pszFault;
        std::string strPort;
        std::string strPassword;
        const char* pszMessage;
    };
    // 70000 cut to 16 bits is 4464, which would look like an ordinary port, so the range must be
    // checked on the full number. The password of 256 characters is one longer than the longest
    // that is accepted.
    const Row rows[] = {
        {"port below the range listened on", "80", "pw", kPortRangeText},
        {"port above the range cut to 16 bits", "70000", "pw", kPortRangeText},
        {"empty port taken as a port", "", "pw", kPortNotNumberText},
        {"letters taken as a port", "abc", "pw", kPortNotNumberText},
        {"long password saved", "9000", std::string(256, 'p'), kPasswordLengthText},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        // A fresh console for each row, as the check below expects exactly one message and would
        // otherwise also find those of the rows before.
        m_console = CRecordingConsole();
        CRelayController& controller = MakeController();
        m_console.m_strPortField = row.strPort;
        m_console.m_strPasswordField = row.strPassword;
        std::string strError;
        EXPECT_EQ(controller.Start(strError), CRelayController::StartResult::FieldsRejected);
        EXPECT_EQ(m_console.m_messages, Lines{row.pszMessage});
        EXPECT_FALSE(controller.IsRunning());
        EXPECT_EQ(m_console.CountOf("SetRunning 1"), 0u);
        EXPECT_EQ(m_console.CountOf("ShowConsole"), 0u);
        EXPECT_FALSE(ProfileExists()) << "refused fields must not be saved";
    }
}

TEST_F(CControllerTest, StopEndsEveryPeerWithoutAMessageAndFreesThePort)
{
    CRelayController& controller = MakeController();
    const uint16_t nPort = StartOnFreePort();
    ASSERT_NE(nPort, 0);
    auto peers = AdmitServers(nPort, {"alpha", "Bravo", "charlie"});
    ASSERT_EQ(peers.size(), 3u);
    // A plain byte order would put "Bravo" first, since capitals sort before small letters.
    EXPECT_EQ(m_console.m_servers.Names(), (Lines{"alpha", "Bravo", "charlie"}));
    // The presence record is a section named after the peer's address. All three servers come from
    // the loopback address, so one section stands for them.
    ASSERT_TRUE(SectionLines(Profile(), kLoopback).has_value()) << "presence record missing:\n" << Profile();

    controller.Stop();
    EXPECT_FALSE(controller.IsRunning());
    EXPECT_FALSE(m_console.LastRunning());
    EXPECT_TRUE(m_console.m_servers.Names().empty());
    EXPECT_EQ(m_console.CountOf("ClearServerNames"), 1u);
    for (size_t i = 0; i < peers.size(); ++i)
        ExpectEndedWithoutMessage(*peers[i], "peer " + std::to_string(i));
    EXPECT_FALSE(SectionLines(Profile(), kLoopback).has_value()) << "stale presence record:\n" << Profile();
    // Stop takes out only the presence records; the saved settings must survive for the next run.
    EXPECT_TRUE(SectionLines(Profile(), "Connection").has_value());
    EXPECT_TRUE(PortIsFree(nPort));

    // The same port again, at once.
    m_console.m_strPortField = std::to_string(nPort);
    std::string strError;
    // The relay closed its connections first, so TCP may still hold their remains on this port,
    // and Start has to be able to bind it all the same. The password field still holds the one
    // from the first start, which AdmitServers uses by default.
    EXPECT_EQ(controller.Start(strError), CRelayController::StartResult::Started) << strError;
    auto again = AdmitServers(nPort, {"delta"});
    EXPECT_EQ(again.size(), 1u);
}

TEST_F(CControllerTest, StopEndsAConnectionThatHasNotLoggedIn)
{
    CRelayController& controller = MakeController();
    const uint16_t nPort = StartOnFreePort();
    ASSERT_NE(nPort, 0);
    auto admitted = AdmitServers(nPort, {"S"});
    ASSERT_EQ(admitted.size(), 1u);
    // Kept outside the lambda so that the connection stays open, greeted but not logged in, until
    // Stop ends it.
    auto pWaiting = std::make_unique<CTestPeer>();
    const auto greeted = RunWhileSpinning(
        [&] { return pWaiting->Connect(kLoopback, nPort, kWaitMs) && pWaiting->ReadWelcome(kWaitMs).has_value(); },
        2 * kWaitMs);
    ASSERT_EQ(greeted, true);

    controller.Stop();
    ExpectEndedWithoutMessage(*admitted[0], "admitted");
    ExpectEndedWithoutMessage(*pWaiting, "waiting for login");
}

TEST_F(CControllerTest, EndingTheControllerWhileRunningLeavesNoPresenceRecord)
{
    MakeController();
    const uint16_t nPort = StartOnFreePort();
    ASSERT_NE(nPort, 0);
    auto peers = AdmitServers(nPort, {"S"});
    ASSERT_EQ(peers.size(), 1u);
    ASSERT_TRUE(SectionLines(Profile(), kLoopback).has_value());

    // Destroyed without a call to Stop: the destructor has to end the peers, remove the presence
    // record and free the port itself.
    m_pController.reset();
    ExpectEndedWithoutMessage(*peers[0], "S");
    EXPECT_FALSE(SectionLines(Profile(), kLoopback).has_value()) << Profile();
    EXPECT_TRUE(PortIsFree(nPort));
}
