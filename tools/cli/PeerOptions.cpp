/*
 * Turns the arguments of the test peer into a PeerOptions value, or into an error text when they
 * don't make a whole run. CPeerCommandLine declares the options on a CLI11 app, and its Parse
 * works in two passes: CLI11 first checks and stores the values, then the actions and the optional
 * settings are built from them. An action's reader serves both passes, first as the check on a
 * value and later to fill the PeerAction that is kept. ParsePeerOptions then applies the rules
 * that span several options, while PeerUsage builds the same command line just for its help text.
 */
#include "cli/PeerOptions.h"

#include "cli/CommandLine.h"
#include "testpeer/PeerMessages.h"

#include <charconv>
#include <functional>
#include <limits>
#include <map>

namespace {

// Separators are dropped before the digits are paired, so they may stand anywhere: "1F:0a" and "1
// F0a" both give the bytes 31 and 10. Text with no digits, an odd number of them or a foreign
// character fails, and bytes then keeps what it held.
bool ParseHex(std::string_view strHex, std::vector<uint8_t>& bytes)
{
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::vector<int> digits;
    for (const char c : strHex) {
        if (c == ' ' || c == ':' || c == '_')
            continue; // separators make long frames readable
        const int n = digit(c);
        if (n < 0)
            return false;
        digits.push_back(n);
    }
    if (digits.empty() || digits.size() % 2 != 0)
        return false;
    bytes.clear();
    for (size_t i = 0; i < digits.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(digits[i] * 16 + digits[i + 1]));
    return true;
}

// "SERVER:REST" split at the first colon; REST is absent when there is no colon.
std::pair<std::string, std::optional<std::string>> SplitFirst(const std::string& strValue)
{
    const size_t nColon = strValue.find(':');
    if (nColon == std::string::npos)
        return {strValue, std::nullopt};
    // Later colons stay in the second part: "join:S1:V1" gives "join" and "S1:V1". A trailing
    // colon gives an empty second part, which is not the same as an absent one.
    return {strValue.substr(0, nColon), strValue.substr(nColon + 1)};
}

// The readers assign this fresh action over their output before anything else, so no field is left
// over from an earlier use of it.
PeerAction ActionOf(PeerActionKind kind)
{
    PeerAction action;
    action.m_kind = kind;
    return action;
}

// Each action option's value, read into its action; false when the value has the wrong form.
using ActionReader = std::function<bool(const std::string&, PeerAction&)>;

// Without a colon the count is 1; with one, the rest has to be a number from 0 to 16777216 (1u <<
// 24).
bool ReadEvents(const std::string& strValue, PeerAction& action)
{
    action = ActionOf(PeerActionKind::SendEvents);
    const auto [strServer, strCount] = SplitFirst(strValue);
    action.m_strServer = strServer;
    action.m_nCount = 1;
    return !strCount || ParseNumber<uint32_t>(*strCount, 0, 1u << 24, action.m_nCount);
}

// The colon is required but the text after it may be empty: "S1:" is an empty text from S1, while
// "S1" alone is refused.
bool ReadText(const std::string& strValue, PeerAction& action)
{
    action = ActionOf(PeerActionKind::SendText);
    const auto [strServer, strInfo] = SplitFirst(strValue);
    action.m_strServer = strServer;
    action.m_strText = strInfo.value_or("");
    return strInfo.has_value();
}

bool ReadData(const std::string& strValue, PeerAction& action)
{
    action = ActionOf(PeerActionKind::SendData);
    const auto [strServer, strSize] = SplitFirst(strValue);
    action.m_strServer = strServer;
    // A file and a size share this place, told apart by the leading @: "S1:@dump.bin" sets
    // m_strFile to "dump.bin", "S1:512" sets m_nCount to 512. A lone @ names no file and goes on
    // to the number parser. The file isn't opened here, so a wrong path passes this check.
    if (strSize && strSize->size() > 1 && (*strSize)[0] == '@') {
        action.m_strFile = strSize->substr(1);
        return true;
    }
    return strSize && ParseNumber<uint32_t>(*strSize, 0, std::numeric_limits<uint32_t>::max(), action.m_nCount);
}

// The whole value is the server name, colons included, so no value is refused.
bool ReadBuffers(const std::string& strValue, PeerAction& action)
{
    action = ActionOf(PeerActionKind::SendBuffers);
    action.m_strServer = strValue;
    return true;
}

// The value is split twice: "join:S1:V1" gives CTL_JOIN, server S1 and viewer V1. A sub-kind
// without a name can be given as a number up to 65535.
bool ReadControl(const std::string& strValue, PeerAction& action)
{
    action = ActionOf(PeerActionKind::Control);
    const auto [strSub, strRest] = SplitFirst(strValue);
    if (strSub == "request")
        action.m_wSubKind = CTL_REQUEST;
    else if (strSub == "reply")
        action.m_wSubKind = CTL_REPLY;
    else if (strSub == "join")
        action.m_wSubKind = CTL_JOIN;
    else if (!ParseNumber<uint16_t>(strSub, 0, 0xFFFF, action.m_wSubKind))
        return false;
    // The server part has to be there, though it may be empty. The viewer may be left out, as in
    // "join:S1", and is then empty.
    if (!strRest)
        return false;
    const auto [strServer, strViewer] = SplitFirst(*strRest);
    action.m_strServer = strServer;
    action.m_strViewer = strViewer.value_or("");
    return true;
}

bool ReadRawHex(const std::string& strValue, PeerAction& action)
{
    action = ActionOf(PeerActionKind::SendRawHex);
    return ParseHex(strValue, action.m_bytes);
}

bool ReadSleep(const std::string& strValue, PeerAction& action)
{
    action = ActionOf(PeerActionKind::Sleep);
    return ParseNumber(strValue, 0, std::numeric_limits<int>::max(), action.m_nMs);
}

bool ReadExpect(const std::string& strValue, PeerAction& action)
{
    action = ActionOf(PeerActionKind::Expect);
    // ParseKind answers 0 for text that it can't match, so 0 serves as the failure mark.
    action.m_nKind = ParseKind(strValue);
    return action.m_nKind != 0;
}

// The options and where their values go. The action options are read in the order they were
// given, after CLI11 has checked each value's form.
class CPeerCommandLine {
public:
    explicit CPeerCommandLine(const std::string& strProgram);

    bool Parse(const std::vector<std::string>& args, std::string& strError);
    std::string Help() const { return m_app.help(); }
    // The reference points into this object and ends with it, so a caller copies what it wants to
    // keep.
    PeerOptions& Options() { return m_options; }

private:
    // Ties an option registered with CLI11 to its reader. The option belongs to m_app; its address
    // is the key by which Parse recognises it in the parse order.
    struct ActionOption {
        CLI::Option* m_pOption;
        ActionReader m_read;
    };

    // The option keeps a reference to strOut, which therefore has to outlive the parsing. It is
    // returned so that a check and a group can be chained on.
    CLI::Option* AddValue(const std::string& strNames, std::string& strOut, const std::string& strType,
                          const std::string& strHelp)
    {
        return m_app.add_option(strNames, strOut, strHelp)->type_name(strType);
    }
    void AddAction(const std::string& strNames, const std::string& strType, const std::string& strHelp,
                   const std::string& strExpected, ActionReader read);

    // The options write through references to members of this object and one callback captures
    // this, so the object has to stay where it was built.
    CLI::App m_app;
    PeerOptions m_options;
    // Values whose final place is optional or of another type wait here. Parse hands them on only
    // if their option was given, which keeps an absent option apart from an empty or zero value.
    std::string m_strPort;
    std::string m_strRole;
    std::string m_strPasswordFile;
    std::string m_strPasswordEnv;
    std::string m_strDigest;
    std::string m_strName;
    std::string m_strKeyInputFile;
    int m_nLingerMs = 0;
    std::vector<ActionOption> m_actionOptions;
};

CPeerCommandLine::CPeerCommandLine(const std::string& strProgram)
    : m_app("A test peer of Vexa Relay: connects, reads the welcome, logs in, does the actions in order\n"
            "and prints every message it receives, one a line, after the seconds since start. It reads\n"
            "until --wait-ms pass with nothing new, or until the relay closes the connection\n"
            "(\"closed by relay\"). Typically:\n"
            "  " +
                strProgram +
                " --port N [--host ADDR] (--password-file F | --password-env VAR | --digest HEX)\n"
                "      --name NAME --role server|viewer|N [actions...] [--wait-ms N]",
            strProgram)
{
    UseGnuConventions(m_app);
    m_app.footer("Exit status: 0 done, 1 connect, send or expect failed, 2 wrong command line.");
    m_app.get_formatter()->column_width(36);

    const std::string kLogin = "Connection and login";
    AddValue("-p,--port", m_strPort, "N", "relay port")->check(WholeNumberIn(1, 65535))->group(kLogin);
    AddValue("--host", m_options.m_strHost, "ADDR", "numeric IPv4 address of the relay (default 127.0.0.1)")
        ->group(kLogin);
    AddValue("--password-file", m_strPasswordFile, "FILE", "the password is the file's first line")->group(kLogin);
    AddValue("--password-env", m_strPasswordEnv, "VAR", "the password is the value of the environment variable")
        ->group(kLogin);
    AddValue("--digest", m_strDigest, "HEX", "send this digest as it is, instead of a password's")->group(kLogin);
    AddValue("-n,--name", m_strName, "NAME", "name to log in with")->group(kLogin);
    AddValue("-r,--role", m_strRole, "server|viewer|N", "role to log in with (0 server, anything else viewer)")
        ->check(CLI::Validator(
            [](std::string& strRole) -> std::string {
                // The number is only tested here and then dropped; Parse converts the stored text
                // again. To CLI11 an empty result means that the value passed, and any other text
                // is the error message.
                int32_t nRole = 0;
                if (strRole == "server" || strRole == "viewer" ||
                    ParseNumber(strRole, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                                nRole))
                    return {};
                return "not server, viewer or a number: " + strRole;
            },
            ""))
        ->group(kLogin);
    m_app
        .add_flag_callback(
            "--no-login", [this] { m_options.m_bLogin = false; }, "send no login (for crafted exchanges)")
        ->group(kLogin);
    AddValue("--key-input-file", m_strKeyInputFile, "FILE", "wire key input, the file's first line (default: built in)")
        ->group(kLogin);
    m_app
        .add_option("-w,--wait-ms", m_options.m_nWaitMs,
                    "how long to wait for the welcome, an --expect, and for more messages at the end\n"
                    "(default 2000)")
        ->type_name("N")
        ->check(WholeNumberIn(0, std::numeric_limits<int>::max()))
        ->group(kLogin);
    // This goes to a plain int first. When the option is absent, m_options.m_nLingerMs stays
    // empty, and so differs from an explicit 0.
    m_app
        .add_option("--linger-ms", m_nLingerMs,
                    "at the end, read on until this long passes with nothing new (default: --wait-ms)")
        ->type_name("N")
        ->check(WholeNumberIn(0, std::numeric_limits<int>::max()))
        ->group(kLogin);
    m_app
        .add_option("--connect-timeout-ms", m_options.m_nConnectTimeoutMs, "how long a connect may take (default 5000)")
        ->type_name("N")
        ->check(WholeNumberIn(0, std::numeric_limits<int>::max()))
        ->group(kLogin);

    // The order of these calls has no effect on the order of the run, which Parse takes from the
    // command line.
    AddAction("--send-events", "SERVER[:COUNT]", "PK_EVENTS with COUNT (default 1) events for SERVER",
              "expected SERVER[:COUNT]", ReadEvents);
    AddAction("--send-text", "SERVER:INFO", "PK_SERVER_TEXT from SERVER carrying INFO", "expected SERVER:INFO",
              ReadText);
    AddAction("--send-data", "SERVER:SIZE|@FILE", "PK_SERVER_DATA from SERVER: SIZE pattern bytes or FILE's bytes",
              "expected SERVER:SIZE or SERVER:@FILE", ReadData);
    AddAction("--send-buffers", "SERVER", "PK_SERVER_BUFFERS from SERVER", "expected SERVER", ReadBuffers);
    AddAction("--control", "request|reply|join|N:SERVER:VIEWER", "PK_CONTROL of that sub-kind naming SERVER and VIEWER",
              "expected request|reply|join|N:SERVER:VIEWER", ReadControl);
    AddAction("--send-raw-hex", "HEX", "these bytes as they are (a crafted frame)",
              "not an even number of hexadecimal digits", ReadRawHex);
    AddAction("--sleep-ms", "N", "go on printing what arrives for N ms", "not a number", ReadSleep);
    AddAction("--expect", "KIND",
              "wait up to --wait-ms for a message of KIND (a name such as PK_SERVER_LIST or server_list, or 1..10)",
              "not a message kind", ReadExpect);

    m_app.add_flag("-v,--verbose", m_options.m_bVerbose, "also describe each message sent, on standard error");
    m_app.add_flag("--version", m_options.m_bVersion, "print the version and exit");
}

void CPeerCommandLine::AddAction(const std::string& strNames, const std::string& strType, const std::string& strHelp,
                                 const std::string& strExpected, ActionReader read)
{
    // Each use takes one value, and repeated uses add up instead of replacing one another, so the
    // same action can be given several times.
    CLI::Option* pOption = m_app.add_option(strNames, strHelp)
                               ->type_name(strType)
                               ->expected(1)
                               ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                               ->group("Actions, done in the order given");
    // The check runs the reader on a scratch action and keeps just its verdict. A bad value is
    // thus refused while CLI11 parses, and the second reading in Parse needs no error path. The
    // lambda holds its own copy of read, because the original is moved into m_actionOptions
    // afterwards.
    pOption->check(CLI::Validator(
        [read, strExpected](std::string& strValue) -> std::string {
            PeerAction action;
            return read(strValue, action) ? std::string() : strExpected + ": " + strValue;
        },
        ""));
    m_actionOptions.push_back({pOption, std::move(read)});
}

bool CPeerCommandLine::Parse(const std::vector<std::string>& args, std::string& strError)
{
    if (!ParseCommandLine(m_app, args, m_options.m_bHelp, strError))
        return false;
    // A request for help counts as success and ends here, with the actions and the optional
    // settings still unset.
    if (m_options.m_bHelp)
        return true;

    // The actions in the order given: CLI11 keeps each option's values, and the order in which
    // options were met.
    std::map<const CLI::Option*, size_t> nextValue;
    // The counter in nextValue starts at 0 for each option and picks its next value. For
    // "--send-text A:x --sleep-ms 50 --send-text B:y" the indexes are 0, 0 and 1, so the actions
    // come out as text from A, sleep, text from B.
    for (const CLI::Option* pOption : m_app.parse_order()) {
        for (const ActionOption& action : m_actionOptions) {
            if (action.m_pOption != pOption)
                continue;
            const size_t nIndex = nextValue[pOption]++;
            PeerAction read;
            action.m_read(pOption->results().at(nIndex), read);
            m_options.m_actions.push_back(std::move(read));
        }
    }

    auto given = [this](const char* pszName) { return m_app.get_option(pszName)->count() > 0; };
    auto optional = [&](const char* pszName, const std::string& strValue) {
        return given(pszName) ? std::optional<std::string>(strValue) : std::nullopt;
    };
    if (given("--port")) {
        uint16_t nPort = 0;
        // The result can be ignored, since the option's check has already held the text to
        // 1..65535.
        ParseNumber<uint16_t>(m_strPort, 1, 65535, nPort);
        m_options.m_nPort = nPort;
    }
    if (given("--role")) {
        // The word viewer becomes 1 and server 0. A number overwrites this start value and is kept
        // as it is, so 5 stays 5 rather than turning into 1.
        int32_t nRole = m_strRole == "viewer" ? 1 : 0;
        if (m_strRole != "server" && m_strRole != "viewer")
            ParseNumber(m_strRole, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), nRole);
        m_options.m_nRole = nRole;
    }
    m_options.m_strPasswordFile = optional("--password-file", m_strPasswordFile);
    m_options.m_strPasswordEnv = optional("--password-env", m_strPasswordEnv);
    m_options.m_strDigest = optional("--digest", m_strDigest);
    m_options.m_strName = optional("--name", m_strName);
    m_options.m_strKeyInputFile = optional("--key-input-file", m_strKeyInputFile);
    if (given("--linger-ms"))
        m_options.m_nLingerMs = m_nLingerMs;
    return true;
}

} // namespace

// The first broken rule is the one reported, in the order port, digest source, then name and role.
std::optional<PeerOptions> ParsePeerOptions(const std::vector<std::string>& args, std::string& strError)
{
    CPeerCommandLine commandLine("vexa-peer");
    if (!commandLine.Parse(args, strError))
        return std::nullopt;
    PeerOptions& options = commandLine.Options();

    // These two need no connection, so they return before the required options are checked. A
    // caller has to look at both flags before it uses m_nPort, which may be empty here.
    if (options.m_bHelp || options.m_bVersion)
        return options;
    if (!options.m_nPort) {
        strError = "--port is required";
        return std::nullopt;
    }
    if (options.m_bLogin) {
        // Each source given adds 1, so none (0) and too many (2 or 3) fail the same test. With
        // --no-login neither the sources nor the name and role are checked.
        const int nSources = int{options.m_strPasswordFile.has_value()} + int{options.m_strPasswordEnv.has_value()} +
                             int{options.m_strDigest.has_value()};
        if (nSources != 1) {
            strError = "give exactly one of --password-file, --password-env and --digest (or --no-login)";
            return std::nullopt;
        }
        if (!options.m_strName || !options.m_nRole) {
            strError = "--name and --role are required (or --no-login)";
            return std::nullopt;
        }
    }
    return options;
}

std::string PeerUsage(const std::string& strProgram)
{
    return CPeerCommandLine(strProgram).Help();
}
