// The vexa-peer command line: a whole run from its arguments, and every mistake refused.

#include "cli/PeerOptions.h"
#include "testpeer/PeerMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Gives a complete, valid command line with the extra arguments after it. Since a repeated option
// is taken from its last use, extra can override a value given here, as --name=-x does; it cannot
// remove one, so tests of a missing option write out their whole command line.
Args Base(Args extra = {})
{
    Args args = {"--port", "9000", "--digest", "abc", "--name", "me", "--role", "viewer"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// One long run mixes both spellings, a value as the next argument and a value after an equals
// sign, and puts settings among the actions.
TEST(PeerToolOptions, ActionsKeepTheirOrderAndArguments)
{
    std::string strError;
    const auto options = ParsePeerOptions(
        Base({"--send-events",     "srv:3",       "--send-text",    "srv:a:b", "--send-data", "srv:1024",
              "--send-data",       "srv:@/tmp/x", "--send-buffers", "srv",     "--control",   "join:srv:me:too",
              "--send-raw-hex",    "0d 00:00_00", "--sleep-ms",     "5",       "--expect",    "server_list",
              "--send-events=srv", "--wait-ms=7"}),
        strError);
    // ASSERT stops the test here on a refusal, because everything below dereferences the optional.
    ASSERT_TRUE(options) << strError;
    EXPECT_EQ(options->m_nWaitMs, 7);
    EXPECT_FALSE(options->m_nLingerMs) << "without --linger-ms the end waits --wait-ms";
    // The word viewer stands for role 1, as server stands for 0 in the next test.
    EXPECT_EQ(options->m_nRole, 1);
    const auto& actions = options->m_actions;
    // --wait-ms is a setting and adds no entry, while --sleep-ms and --expect are actions and keep
    // their place among the sends.
    ASSERT_EQ(actions.size(), 10u);
    EXPECT_EQ(actions[0].m_kind, PeerActionKind::SendEvents);
    EXPECT_EQ(actions[0].m_nCount, 3u);
    EXPECT_EQ(actions[1].m_strText, "a:b") << "INFO is everything after the first colon";
    EXPECT_EQ(actions[2].m_nCount, 1024u);
    // A leading @ makes the part after the colon a file path instead of a size, and the @ itself
    // is dropped.
    EXPECT_EQ(actions[3].m_strFile, "/tmp/x");
    EXPECT_EQ(actions[4].m_strServer, "srv");
    EXPECT_EQ(actions[5].m_wSubKind, CTL_JOIN);
    EXPECT_EQ(actions[5].m_strServer, "srv");
    // Only the first two colons separate fields: join:srv:me:too gives join, srv and me:too, so a
    // viewer name may contain a colon.
    EXPECT_EQ(actions[5].m_strViewer, "me:too");
    // Spaces, colons and underscores between hex digits are skipped, so the mixed text gives four
    // bytes.
    EXPECT_EQ(actions[6].m_bytes, (std::vector<uint8_t>{0x0d, 0, 0, 0}));
    EXPECT_EQ(actions[7].m_nMs, 5);
    EXPECT_EQ(actions[8].m_nKind, PK_SERVER_LIST);
    EXPECT_EQ(actions[9].m_nCount, 1u) << "COUNT defaults to one event";
}

TEST(PeerToolOptions, RolesAndCredentialSources)
{
    const struct {
        const char* pszFault;
        Args args;
        // Signed, because a negative number is a valid role. In that row -5 is a separate argument
        // and must be read as the value of --role, not as an option.
        int32_t nRole;
    } cases[] = {
        {"server not role 0", {"--port", "1", "--digest", "d", "--name", "n", "--role", "server"}, 0},
        {"a numeric role refused", {"--port", "1", "--digest", "d", "--name", "n", "--role", "-5"}, -5},
        {"a password file refused", {"--port", "1", "--password-file", "f", "--name", "n", "--role", "2"}, 2},
        {"a password variable refused", {"--port", "1", "--password-env", "V", "--name", "n", "--role", "0"}, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.pszFault);
        std::string strError;
        const auto options = ParsePeerOptions(row.args, strError);
        ASSERT_TRUE(options) << strError;
        EXPECT_EQ(options->m_nRole, row.nRole);
    }
}

TEST(PeerToolOptions, MistakesAreRefused)
{
    // Rows for a missing option are written out in full, since Base would supply it. The others
    // mostly append one bad argument to a command line that is valid without it.
    const struct {
        const char* pszFault;
        Args args;
    } cases[] = {
        {"a password accepted on the command line",
         {"--port", "1", "--password", "secret", "--name", "n", "--role", "0"}},
        {"no credential accepted", {"--port", "1", "--name", "n", "--role", "0"}},
        {"two credentials accepted", Base({"--password-env", "V"})},
        {"no port accepted", {"--digest", "d", "--name", "n", "--role", "0"}},
        {"port 0 accepted", {"--port", "0", "--digest", "d", "--name", "n", "--role", "0"}},
        {"port over 65535 accepted", {"--port", "65536", "--digest", "d", "--name", "n", "--role", "0"}},
        {"no name accepted", {"--port", "1", "--digest", "d", "--role", "0"}},
        {"a word role accepted", {"--port", "1", "--digest", "d", "--name", "n", "--role", "admin"}},
        {"a value missing at the end accepted", Base({"--wait-ms"})},
        {"odd hex accepted", Base({"--send-raw-hex", "abc"})},
        {"non-hex accepted", Base({"--send-raw-hex", "zz"})},
        {"text without INFO accepted", Base({"--send-text", "srv"})},
        {"data without SIZE accepted", Base({"--send-data", "srv"})},
        {"data with a bad SIZE accepted", Base({"--send-data", "srv:12k"})},
        {"an unknown control sub-kind word accepted", Base({"--control", "leave:srv:me"})},
        {"control without names accepted", Base({"--control", "join"})},
        {"an unknown kind expected", Base({"--expect", "PK_NOTHING"})},
        {"a negative wait accepted", Base({"--wait-ms", "-1"})},
        {"an unknown option accepted", Base({"--frobnicate"})},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.pszFault);
        // Fresh for each row, so a message left by an earlier row cannot satisfy the check that
        // this refusal explains itself.
        std::string strError;
        EXPECT_FALSE(ParsePeerOptions(row.args, strError));
        EXPECT_FALSE(strError.empty());
    }
}

TEST(PeerToolOptions, GnuConventions)
{
    // The last two rows give no --wait-ms and so expect its default, 2000. Two rows use short
    // options, once with separate values and once attached, where -p9000 means the same as -p
    // 9000.
    const struct {
        const char* pszFault;
        Args args;
        int nWaitMs;
        const char* pszName;
    } cases[] = {
        {"short forms refused", {"-p", "9000", "--digest", "d", "-n", "me", "-r", "viewer", "-w", "5"}, 5, "me"},
        {"a value attached to a short form refused", {"-p9000", "--digest", "d", "-nme", "-rviewer", "-w5"}, 5, "me"},
        {"a repeated option not taken last", Base({"--wait-ms", "5", "--wait-ms=7"}), 7, "me"},
        {"a value beginning with a dash refused after =", Base({"--name=-x"}), 2000, "-x"},
        {"-- at the end refused", Base({"--"}), 2000, "me"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.pszFault);
        std::string strError;
        const auto options = ParsePeerOptions(row.args, strError);
        ASSERT_TRUE(options) << strError;
        EXPECT_EQ(options->m_nWaitMs, row.nWaitMs);
        EXPECT_EQ(options->m_strName, row.pszName);
        // The port is 9000 in each row, whether it comes from Base or from a short option.
        EXPECT_EQ(options->m_nPort, 9000);
    }
}

TEST(PeerToolOptions, ErrorsNameTheOption)
{
    // In the first two rows another option stands where a value belongs. It must not be swallowed
    // as the value: the error has to name the option left without one. The last row is the
    // counterpart of a lone -- at the end, which is accepted: after --, even --verbose is a stray
    // argument and is refused.
    const struct {
        const char* pszFault;
        Args args;
        const char* pszNamed; // the error must name this
    } cases[] = {
        {"a missing value took the next option", Base({"--wait-ms", "--verbose"}), "--wait-ms"},
        {"a missing short value took the next option", {"-p", "--digest", "d", "-n", "me", "-r", "0"}, "-p"},
        {"a missing value at the end", Base({"--send-events"}), "--send-events"},
        {"a flag given a value", Base({"--verbose=no"}), "--verbose"},
        {"a port that does not fit", Base({"--port", "99999999999999"}), "--port"},
        {"a negative wait", Base({"--wait-ms", "-1"}), "--wait-ms"},
        {"a malformed action", Base({"--send-text", "srv"}), "--send-text"},
        {"a bad role", Base({"--role", "admin"}), "--role"},
        {"an unknown option", Base({"--frobnicate"}), "--frobnicate"},
        {"a negative linger", Base({"--linger-ms=-5"}), "--linger-ms"},
        {"an option after -- taken as one", Base({"--", "--verbose"}), "--verbose"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.pszFault);
        std::string strError;
        EXPECT_FALSE(ParsePeerOptions(row.args, strError));
        // The option may stand anywhere in the message, so the rest of the wording can change
        // without breaking this test.
        EXPECT_NE(strError.find(row.pszNamed), std::string::npos) << strError;
    }
}

TEST(PeerToolOptions, HelpVersionAndNoLoginNeedLess)
{
    std::string strError;
    // Neither call gives a port, credential, name or role, so asking for help or the version must
    // succeed without those checks.
    EXPECT_TRUE(ParsePeerOptions({"--help"}, strError));
    EXPECT_TRUE(ParsePeerOptions({"--version"}, strError));
    // --no-login lifts the need for a credential, a name and a role; the port is still given. Raw
    // bytes can thus be sent on a connection that never logged in.
    const auto options = ParsePeerOptions({"--port", "1", "--no-login", "--send-raw-hex", "00000000"}, strError);
    ASSERT_TRUE(options) << strError;
    EXPECT_FALSE(options->m_bLogin);
}

} // namespace
