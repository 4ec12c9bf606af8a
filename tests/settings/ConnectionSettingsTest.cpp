/*
 * Checks how connection settings travel between a profile file and a settings structure, and what
 * a caller's preset values become on the way. A fixture imitates the two real uses, loading over
 * defaults and saving at start, so that most tests compare only port, password or file lines. Raw
 * profile texts drive the load tests, and the save tests read the resulting lines back. The last
 * test watches the folder through inotify to count how often the profile is opened and replaced.
 * Each helper opens the profile anew by path, so what one step sees comes from disk and not from
 * an earlier object.
 */
#include "settings/ConnectionSettings.h"

#include "TempProfile.h"

#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Result of a load whose port text is empty; a port text without digits gives 0 instead.
constexpr int32_t kDefaultPort = 8370;

class ConnectionSettingsTest : public TempProfileTest {
protected:
    // What the controller does at initialisation: its port and password are the starting values,
    // a non-empty stored port replaces its port.
    struct Loaded {
        int32_t nPort;
        std::string strPassword;
        // The text as stored, kept beside the number so that a test can tell "12ab" from 12 and an
        // empty value from a port that happens to equal the default.
        std::string strPortText;
    };
    Loaded LoadLikeTheController() const
    {
        ConnectionSettings settings;
        // The default has to be in place before the load, because loading leaves this field alone
        // when Pwd is empty or absent. Setting it afterwards would overwrite a stored password.
        settings.m_strPassword = std::string(DefaultPassword());
        LoadConnectionSettings(CProfileFile(m_strPath), settings);
        Loaded loaded{kDefaultPort, settings.m_strPassword, settings.m_strPort};
        // The test is on the text, not on the number: "port" is not empty, so it replaces the
        // default with 0.
        if (!settings.m_strPort.empty())
            loaded.nPort = ParseLeadingInt(settings.m_strPort);
        return loaded;
    }
    // What Start saves.
    void SaveLikeStart(int32_t nPort, const std::string& strPassword) const
    {
        // Port and password are the only values that vary, so two saves with the same arguments
        // ask for identical content; the replacement count in the last test relies on that.
        ConnectionSettings settings;
        settings.m_strIP = "localhost";
        settings.m_strPort = std::to_string(nPort);
        settings.m_strPassword = strPassword;
        settings.m_strAlias = "Vexa Server";
        settings.m_nColors = 0;
        CProfileFile profile(m_strPath);
        SaveConnectionSettings(profile, settings);
    }
    std::string StoredPwd() const { return CProfileFile(m_strPath).GetString("Connection", "Pwd"); }

    static std::string PasswordOfLength(size_t nLength)
    {
        // Every byte value but NUL, line breaks and "=" included: none may reach the file as such.
        std::string strPassword;
        // 97 and 255 share no factor, so the values start 1, 98, 195 and do not repeat within 255
        // characters; at length 255 each value from 1 to 255 occurs once.
        for (size_t i = 0; i < nLength; ++i)
            strPassword += static_cast<char>(1 + (i * 97) % 255);
        return strPassword;
    }
};

TEST_F(ConnectionSettingsTest, FactoryDefaultPasswordIsTheBuildSetting)
{
    EXPECT_EQ(DefaultPassword(), VEXA_DEFAULT_PASSWORD);
    // This literal check applies only to a build that sets this very value; a build with another
    // default passes through the comparison above alone.
    if (std::string_view(VEXA_DEFAULT_PASSWORD) == "wemb") {
        EXPECT_EQ(DefaultPassword(), "wemb");
    }
}

// With no file at all, a load changes none of the fields checked here, IP and colours included.
// That differs from a file whose Connection section lacks those keys, where they are cleared.
TEST_F(ConnectionSettingsTest, NoProfileLeavesTheDefaultsAndCreatesNoFile)
{
    ConnectionSettings settings;
    settings.m_strIP = "kept";
    settings.m_strPassword = "caller's";
    settings.m_nColors = 3;
    LoadConnectionSettings(CProfileFile(m_strPath), settings);
    EXPECT_EQ(settings.m_strIP, "kept");
    EXPECT_EQ(settings.m_strPort, "");
    EXPECT_EQ(settings.m_strPassword, "caller's");
    EXPECT_EQ(settings.m_nColors, 3);

    const Loaded loaded = LoadLikeTheController();
    EXPECT_EQ(loaded.nPort, kDefaultPort);
    EXPECT_EQ(loaded.strPassword, DefaultPassword());
    // This must come before the save below, which creates the file; up to here there have only
    // been loads.
    EXPECT_TRUE(DirectoryEntries().empty());

    SaveLikeStart(9000, "pw");
    EXPECT_TRUE(CProfileFile(m_strPath).Exists());
}

TEST_F(ConnectionSettingsTest, PortTextAndItsLeadingNumber)
{
    struct PortCase {
        const char* pszName;
        const char* pszFile;
        const char* pszPortText;
        int32_t nPort;
    };
    const PortCase kRows[] = {
        {"a number becomes the port", "[Connection]\nPort=9000\n", "9000", 9000},
        {"trailing letters are ignored", "[Connection]\nPort=12ab\n", "12ab", 12},
        {"an empty value leaves the port", "[Connection]\nPort=\n", "", kDefaultPort},
        {"an absent key leaves the port", "[Connection]\nIP=localhost\n", "", kDefaultPort},
        {"no Connection section leaves the port", "[Other]\nPort=1\n", "", kDefaultPort},
        {"no leading digits gives 0", "[Connection]\nPort=port\n", "port", 0},
    };
    // The text and the number are checked separately, because the three rows that leave the port
    // and a stored default would give the same number.
    for (const PortCase& row : kRows) {
        SCOPED_TRACE(row.pszName);
        WriteRaw(row.pszFile);
        const Loaded loaded = LoadLikeTheController();
        EXPECT_EQ(loaded.strPortText, row.pszPortText);
        EXPECT_EQ(loaded.nPort, row.nPort);
    }
}

TEST_F(ConnectionSettingsTest, StoredPasswordFormsThatDecodeAlike)
{
    // Five bytes give seven characters, so padding would add one "=".
    const std::string strStored = EncodeStoredPassword("wemb2");
    ASSERT_EQ(strStored.size(), 7u);
    const std::string strLong = PasswordOfLength(100);
    // 100 bytes give 134 characters, so the break after 76 leaves 58 on the second line.
    const std::string strLongStored = EncodeStoredPassword(strLong);

    struct PwdCase {
        const char* pszName;
        std::string strValue;
        std::string strPassword;
    };
    // These values go straight to the decoder, since a line break inside a value would end the
    // line in a profile.
    const PwdCase kRows[] = {
        {"as written", strStored, "wemb2"},
        {"with = padding", strStored + "=", "wemb2"},
        {"with CR LF inside", strStored.substr(0, 4) + "\r\n" + strStored.substr(4), "wemb2"},
        {"with CR LF and padding", strStored.substr(0, 4) + "\r\n" + strStored.substr(4) + "=\r\n", "wemb2"},
        {"long value broken after 76 characters", strLongStored.substr(0, 76) + "\r\n" + strLongStored.substr(76) + "=",
         strLong},
    };
    for (const PwdCase& row : kRows) {
        SCOPED_TRACE(row.pszName);
        EXPECT_EQ(DecodeStoredPassword(row.strValue), row.strPassword);
    }
}

TEST_F(ConnectionSettingsTest, PasswordFromTheProfile)
{
    struct PwdFileCase {
        const char* pszName;
        std::string strFile;
        std::string strPassword;
    };
    // The default depends on the stored text being empty, not on the decoded result. In "Pwd===!!"
    // the first "=" ends the key and the value is "==!!", which decodes to nothing, so the
    // password is empty and the default is not used. "Pwd=Q" takes the same path, as six bits make
    // no byte.
    const PwdFileCase kRows[] = {
        {"stored password", "[Connection]\nPwd=" + EncodeStoredPassword("secret") + "\n", "secret"},
        {"stored password with = padding", "[Connection]\nPwd=" + EncodeStoredPassword("wemb2") + "=\r\n", "wemb2"},
        {"empty Pwd gives the default", "[Connection]\nPort=9000\nPwd=\n", std::string(DefaultPassword())},
        {"absent Pwd gives the default", "[Connection]\nPort=9000\n", std::string(DefaultPassword())},
        {"no Connection section gives the default", "[127.0.0.1]\nServer Name=S\n", std::string(DefaultPassword())},
        {"empty file gives the default", "", std::string(DefaultPassword())},
        {"Pwd without Base64 characters gives an empty password", "[Connection]\nPwd===!!\n", ""},
        {"Pwd of a single character gives an empty password", "[Connection]\nPwd=Q\n", ""},
    };
    for (const PwdFileCase& row : kRows) {
        SCOPED_TRACE(row.pszName);
        WriteRaw(row.strFile);
        EXPECT_EQ(LoadLikeTheController().strPassword, row.strPassword);
    }
}

TEST_F(ConnectionSettingsTest, LoadReadsEveryField)
{
    WriteRaw("[Connection]\nIP=host\nPort=9000\nAlias=Name\nColors=16\n");
    ConnectionSettings settings;
    // A starting value other than the stored 16 shows that the number was read and not just left
    // in place.
    settings.m_nColors = 99;
    LoadConnectionSettings(CProfileFile(m_strPath), settings);
    EXPECT_EQ(settings.m_strIP, "host");
    EXPECT_EQ(settings.m_strPort, "9000");
    EXPECT_EQ(settings.m_strAlias, "Name");
    EXPECT_EQ(settings.m_nColors, 16);

    WriteRaw("[Connection]\nPort=9000\n");
    // Every field starts filled, so the empty results below show that absent IP, Alias and Colors
    // keys overwrite what the caller had. Pwd is the exception and keeps the caller's value.
    settings = ConnectionSettings{"ip", "port", "pw", "alias", 7};
    LoadConnectionSettings(CProfileFile(m_strPath), settings);
    EXPECT_EQ(settings.m_strIP, "");
    EXPECT_EQ(settings.m_strAlias, "");
    EXPECT_EQ(settings.m_nColors, 0);
}

TEST_F(ConnectionSettingsTest, FirstSaveListsTheFiveKeysInOrder)
{
    SaveLikeStart(9000, "secret");
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{"[Connection]", "IP=localhost", "Port=9000",
                                        "Pwd=" + EncodeStoredPassword("secret"), "Alias=Vexa Server", "Colors=0"}));
    // The stored text must at least differ from the password as typed.
    EXPECT_NE(StoredPwd(), "secret");
}

// An empty password does not survive a round trip: it encodes to an empty Pwd, and the load then
// keeps the preset default.
TEST_F(ConnectionSettingsTest, EmptyPasswordIsStoredEmptyAndReadsAsTheDefault)
{
    SaveLikeStart(9000, "");
    EXPECT_EQ(StoredPwd(), "");
    EXPECT_NE(std::find(Lines().begin(), Lines().end(), "Pwd="), Lines().end());
    EXPECT_EQ(LoadLikeTheController().strPassword, DefaultPassword());
}

// Storing a password has to be repeatable, with no random part and no influence from the port. If
// it varied, saving unchanged settings would still alter the file. A change of case in one letter
// must show in the stored text.
TEST_F(ConnectionSettingsTest, SamePasswordIsStoredTheSameWay)
{
    SaveLikeStart(9000, "secret");
    const std::string strFirst = StoredPwd();
    SaveLikeStart(9001, "secret");
    EXPECT_EQ(StoredPwd(), strFirst);
    SaveLikeStart(9001, "secreT");
    EXPECT_NE(StoredPwd(), strFirst);
}

TEST_F(ConnectionSettingsTest, EveryPasswordLengthSurvivesSaveAndLoad)
{
    for (size_t nLength = 0; nLength <= 255; ++nLength) {
        SCOPED_TRACE(nLength);
        const std::string strPassword = PasswordOfLength(nLength);
        SaveLikeStart(9000, strPassword);

        const std::string strStored = StoredPwd();
        // The stored length follows the unpadded Base64 rule: 1 byte gives 2 characters, 255 bytes
        // give 340.
        EXPECT_EQ(strStored.size(), (4 * nLength + 2) / 3);
        EXPECT_EQ(strStored.find_first_of("=\r\n"), std::string::npos);
        // One section line and five keys. A line break slipping into the stored value would raise
        // the count, and so would a save that appended keys instead of rewriting them.
        EXPECT_EQ(Lines().size(), 6u);

        // Length 0 is the one case that does not come back as saved.
        const std::string strExpected = nLength == 0 ? std::string(DefaultPassword()) : strPassword;
        EXPECT_EQ(LoadLikeTheController().strPassword, strExpected);
    }
}

// The five keys change in place, and the comment, the unknown key and the other section keep their
// text and position. The section named by an address matters because such sections hold data that
// does not belong to these settings.
TEST_F(ConnectionSettingsTest, SaveRewritesTheFixedKeysAndKeepsTheRest)
{
    WriteRaw("; operator's notes\n"
             "[Connection]\n"
             "IP=elsewhere\n"
             "Port=1234\n"
             "Pwd=zzzz\n"
             "Alias=Someone\n"
             "Colors=5\n"
             "Extra=kept\n"
             "[10.0.0.1]\n"
             "Server Name=S\n");
    SaveLikeStart(9000, "secret");
    EXPECT_EQ(Lines(), (std::vector<std::string>{"; operator's notes", "[Connection]", "IP=localhost", "Port=9000",
                                                 "Pwd=" + EncodeStoredPassword("secret"), "Alias=Vexa Server",
                                                 "Colors=0", "Extra=kept", "[10.0.0.1]", "Server Name=S"}));
}

TEST_F(ConnectionSettingsTest, FieldsWithLineBreaksCannotAddKeys)
{
    ConnectionSettings settings;
    settings.m_strIP = "x\r\nPwd=";
    settings.m_strPort = "9000\n[Other]";
    settings.m_strPassword = "pw";
    settings.m_strAlias = "a\rColors=9";
    CProfileFile profile(m_strPath);
    SaveConnectionSettings(profile, settings);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"[Connection]", "IP=x??Pwd=", "Port=9000?[Other]",
                                                 "Pwd=" + EncodeStoredPassword("pw"), "Alias=a?Colors=9", "Colors=0"}));
}

} // namespace

namespace {

// What happens to the files of a folder, as inotify reports it: how often the profile was opened
// and how often a finished file was renamed into the folder (a replacement of the profile).
class CFolderWatch {
public:
    // Non-blocking mode lets Collect drain the queue and return; otherwise its last read would
    // wait for an event that never comes.
    CFolderWatch(const std::string& strFolder, const std::string& strProfileName)
        : m_nFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          m_strProfileName(strProfileName)
    {
        // The watch is on the folder because a rename puts a new file under the profile's name,
        // and a watch on the file itself would stay with the old one. Only events after this call
        // are seen.
        inotify_add_watch(m_nFd, strFolder.c_str(), IN_OPEN | IN_MOVED_TO);
    }
    ~CFolderWatch() { close(m_nFd); }
    // A copy would share the descriptor, and the second destructor would close it again.
    CFolderWatch(const CFolderWatch&) = delete;
    CFolderWatch& operator=(const CFolderWatch&) = delete;

    // Takes the events that came since the last call: the kernel queued them during the calls made.
    void Collect(int& nOpens, int& nReplacements)
    {
        // Both counts restart at each call, so a result covers only the steps since the previous
        // one.
        nOpens = nReplacements = 0;
        // The kernel writes whole inotify_event records here and they are read in place through a
        // cast, hence the alignment.
        alignas(inotify_event) char buffer[16384];
        // One read may return many records; the loop ends when read gives -1 because the queue is
        // empty.
        for (ssize_t nRead; (nRead = read(m_nFd, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + nRead;) {
                const auto* pEvent = reinterpret_cast<const inotify_event*>(p);
                // Events on the folder itself carry no name and have length 0. Comparing names
                // also leaves out any other file, such as one written under a temporary name
                // before the rename.
                if (pEvent->len > 0 && m_strProfileName == pEvent->name) {
                    nOpens += (pEvent->mask & IN_OPEN) != 0;
                    nReplacements += (pEvent->mask & IN_MOVED_TO) != 0;
                }
                // Records vary in size: the fixed part is followed by len bytes of name, padding
                // included.
                p += sizeof(inotify_event) + pEvent->len;
            }
        }
    }

private:
    int m_nFd;
    std::string m_strProfileName;
};

TEST_F(ConnectionSettingsTest, LoadReadsTheFileOnceAndSaveReplacesItOnce)
{
    // The watch must exist before the first save, or that save's rename would be missed. Each step
    // below is followed by a Collect, so that its events do not count towards the next step.
    CFolderWatch watch(m_dir.string(), "vexa-relayd.INI");
    int nOpens = 0;
    int nReplacements = 0;

    SaveLikeStart(9000, "first");
    watch.Collect(nOpens, nReplacements);
    EXPECT_EQ(nOpens, 0) << "no profile yet, nothing to open";
    EXPECT_EQ(nReplacements, 1) << "five keys, one replacement";

    SaveLikeStart(9001, "second");
    watch.Collect(nOpens, nReplacements);
    // An existing profile is opened once, though five keys are set; opening it per key would raise
    // this count.
    EXPECT_EQ(nOpens, 1);
    EXPECT_EQ(nReplacements, 1) << "port and password changed in one replacement";

    const Loaded loaded = LoadLikeTheController();
    watch.Collect(nOpens, nReplacements);
    EXPECT_EQ(nOpens, 1) << "five keys, one reading";
    EXPECT_EQ(nReplacements, 0);
    EXPECT_EQ(loaded.nPort, 9001);
    EXPECT_EQ(loaded.strPassword, "second");

    // Same port and same password as the save before. Because the password is stored the same way
    // each time, the content matches and no replacement is expected.
    SaveLikeStart(9001, "second");
    watch.Collect(nOpens, nReplacements);
    EXPECT_EQ(nReplacements, 0) << "nothing changed, yet the file was replaced";
}

} // namespace
