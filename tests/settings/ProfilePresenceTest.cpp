/*
 * Runs presence records through a real profile file and checks the file's text after each step.
 * SetUp leaves a profile with one Connection section, and each test builds a CProfileFile on its
 * path and a CProfilePresence on that. WritePresence must add or change one line in the section
 * named by the address, and DeletePresence must take that section out, with Connection untouched
 * throughout. Results are mostly compared through Lines, which drops line ends and blank lines, so
 * order and content are pinned but spacing is not.
 */
#include "settings/ProfilePresence.h"

#include "TempProfile.h"

namespace {

class ProfilePresenceTest : public TempProfileTest {
protected:
    // The base goes first, because it creates the directory and sets the path that WriteRaw writes
    // to.
    void SetUp() override
    {
        TempProfileTest::SetUp();
        WriteRaw("[Connection]\nPort=9000\nPwd=abc\n");
    }
    std::vector<std::string> ConnectionLines() const { return {"[Connection]", "Port=9000", "Pwd=abc"}; }
    // The first list is taken by value, so the caller's list is not extended.
    static std::vector<std::string> Join(std::vector<std::string> first, const std::vector<std::string>& second)
    {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    }
};

TEST_F(ProfilePresenceTest, RecordsAppearAndDisappearWithTheirSection)
{
    CProfileFile profile(m_strPath);
    CProfilePresence presence(profile);

    presence.WritePresence("127.0.0.1", PresenceRole::Server, "S");
    EXPECT_EQ(Lines(), Join(ConnectionLines(), {"[127.0.0.1]", "Server Name=S"}));

    // A server and a viewer that reach the relay through one address share its section.
    presence.WritePresence("127.0.0.1", PresenceRole::Viewer, "V");
    EXPECT_EQ(Lines(), Join(ConnectionLines(), {"[127.0.0.1]", "Server Name=S", "Viewer Name=V"}));

    // A later peer of the same role overwrites the name.
    presence.WritePresence("127.0.0.1", PresenceRole::Server, "S2");
    EXPECT_EQ(Lines(), Join(ConnectionLines(), {"[127.0.0.1]", "Server Name=S2", "Viewer Name=V"}));

    presence.WritePresence("10.0.0.1", PresenceRole::Server, "T");
    // One call removes the lines of both roles, while the section of the other address stays.
    presence.DeletePresence("127.0.0.1");
    EXPECT_EQ(Lines(), Join(ConnectionLines(), {"[10.0.0.1]", "Server Name=T"}));
    presence.DeletePresence("10.0.0.1");
    EXPECT_EQ(Lines(), ConnectionLines());
}

TEST_F(ProfilePresenceTest, DeletingAnAbsentSectionChangesNothing)
{
    CProfileFile profile(m_strPath);
    CProfilePresence presence(profile);
    presence.DeletePresence("127.0.0.1");
    EXPECT_EQ(ReadRaw(), "[Connection]\nPort=9000\nPwd=abc\n");
}

TEST_F(ProfilePresenceTest, ANewProfileIsCreatedByTheFirstRecord)
{
    std::filesystem::remove(m_strPath);
    CProfileFile profile(m_strPath);
    CProfilePresence presence(profile);
    presence.DeletePresence("127.0.0.1");
    // Deleting from a profile that does not exist must not create it.
    EXPECT_FALSE(profile.Exists());
    presence.WritePresence("127.0.0.1", PresenceRole::Viewer, "V");
    EXPECT_EQ(Lines(), (std::vector<std::string>{"[127.0.0.1]", "Viewer Name=V"}));
}

struct PresenceNameCase {
    const char* pszName;
    std::string strPeerName;
    std::string strStored;
};

const PresenceNameCase kNameRows[] = {
    {"CR LF cannot add a section that changes the port", "x\r\n[Connection]\r\nPort=1", "x??[Connection]??Port=1"},
    {"LF cannot add a key to the record's section", "x\nPwd=", "x?Pwd="},
    {"CR alone", "x\r[Other]", "x?[Other]"},
    {"equals sign", "a=b", "a=b"},
    {"semicolon", ";x", ";x"},
    {"hash", "#x", "#x"},
    {"brackets", "[x]", "[x]"},
    {"non-ASCII bytes", "\xE9t\xE9", "\xE9t\xE9"},
};

TEST_F(ProfilePresenceTest, NamesCannotChangeTheShapeOfTheProfile)
{
    for (const PresenceNameCase& row : kNameRows) {
        SCOPED_TRACE(row.pszName);
        WriteRaw("[Connection]\nPort=9000\nPwd=abc\n");
        CProfileFile profile(m_strPath);
        CProfilePresence presence(profile);
        presence.WritePresence("127.0.0.1", PresenceRole::Server, row.strPeerName);

        EXPECT_EQ(Lines(), Join(ConnectionLines(), {"[127.0.0.1]", "Server Name=" + row.strStored}));
        // Reading back matters for "a=b" and ";x": the value must not be cut at a second equals
        // sign or at a semicolon.
        EXPECT_EQ(profile.GetString("127.0.0.1", "Server Name"), row.strStored);
        EXPECT_EQ(profile.GetString("Connection", "Port"), "9000");
        EXPECT_EQ(profile.GetString("Connection", "Pwd"), "abc");

        // Had a name opened a section of its own, lines would be left over after this.
        presence.DeletePresence("127.0.0.1");
        EXPECT_EQ(Lines(), ConnectionLines());
    }
}

} // namespace
