#include "cli/PeerOptions.h"

#include "testpeer/PeerMessages.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

template <typename T>
bool ParseNumber(std::string_view strText, T nMin, T nMax, T& nOut)
{
    T nValue{};
    const char* pEnd = strText.data() + strText.size();
    const auto [pStop, ec] = std::from_chars(strText.data(), pEnd, nValue);
    if (strText.empty() || ec != std::errc() || pStop != pEnd || nValue < nMin || nValue > nMax)
        return false;
    nOut = nValue;
    return true;
}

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
    return {strValue.substr(0, nColon), strValue.substr(nColon + 1)};
}

PeerAction ActionOf(PeerActionKind kind)
{
    PeerAction action;
    action.m_kind = kind;
    return action;
}

} // namespace

std::optional<PeerOptions> ParsePeerOptions(const std::vector<std::string>& args, std::string& strError)
{
    PeerOptions options;
    constexpr int kIntMax = std::numeric_limits<int>::max();

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& strArg = args[i];
        std::string strName = strArg;
        std::optional<std::string> strInline;
        if (const auto nEq = strArg.find('='); strArg.rfind("--", 0) == 0 && nEq != std::string::npos) {
            strName = strArg.substr(0, nEq);
            strInline = strArg.substr(nEq + 1);
        }
        auto value = [&]() -> std::optional<std::string> {
            if (strInline)
                return strInline;
            if (i + 1 < args.size())
                return args[++i];
            strError = "option " + strName + " needs a value";
            return std::nullopt;
        };
        auto bad = [&](const std::string& strValue, const char* pszWhat) {
            strError = "option " + strName + ": " + pszWhat + ": " + strValue;
            return false;
        };

        bool bOk = true;
        std::optional<std::string> strValue;
        auto needValue = [&]() { return (strValue = value()).has_value(); };

        if (strName == "-h" || strName == "--help") {
            options.m_bHelp = true;
        } else if (strName == "--version") {
            options.m_bVersion = true;
        } else if (strName == "-v" || strName == "--verbose") {
            options.m_bVerbose = true;
        } else if (strName == "--no-login") {
            options.m_bLogin = false;
        } else if (strName == "--host") {
            bOk = needValue();
            if (bOk)
                options.m_strHost = *strValue;
        } else if (strName == "--port") {
            uint16_t nPort = 0;
            bOk = needValue() && (ParseNumber<uint16_t>(*strValue, 1, 65535, nPort) || bad(*strValue, "not a port"));
            if (bOk)
                options.m_nPort = nPort;
        } else if (strName == "--password-file") {
            bOk = (options.m_strPasswordFile = value()).has_value();
        } else if (strName == "--password-env") {
            bOk = (options.m_strPasswordEnv = value()).has_value();
        } else if (strName == "--digest") {
            bOk = (options.m_strDigest = value()).has_value();
        } else if (strName == "--name") {
            bOk = (options.m_strName = value()).has_value();
        } else if (strName == "--role") {
            bOk = needValue();
            if (bOk) {
                int32_t nRole = 0;
                if (*strValue == "server")
                    options.m_nRole = 0;
                else if (*strValue == "viewer")
                    options.m_nRole = 1;
                else if (ParseNumber<int32_t>(*strValue, std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max(), nRole))
                    options.m_nRole = nRole;
                else
                    bOk = bad(*strValue, "not server, viewer or a number");
            }
        } else if (strName == "--wait-ms") {
            bOk = needValue() && (ParseNumber(*strValue, 0, kIntMax, options.m_nWaitMs) || bad(*strValue, "not a number"));
        } else if (strName == "--connect-timeout-ms") {
            bOk = needValue() &&
                  (ParseNumber(*strValue, 0, kIntMax, options.m_nConnectTimeoutMs) || bad(*strValue, "not a number"));
        } else if (strName == "--key-input-file") {
            bOk = (options.m_strKeyInputFile = value()).has_value();
        } else if (strName == "--send-events") {
            bOk = needValue();
            if (bOk) {
                PeerAction action = ActionOf(PeerActionKind::SendEvents);
                const auto [strServer, strCount] = SplitFirst(*strValue);
                action.m_strServer = strServer;
                action.m_nCount = 1;
                if (strCount && !ParseNumber<uint32_t>(*strCount, 0, 1u << 24, action.m_nCount))
                    bOk = bad(*strValue, "expected SERVER[:COUNT]");
                options.m_actions.push_back(std::move(action));
            }
        } else if (strName == "--send-text") {
            bOk = needValue();
            if (bOk) {
                const auto [strServer, strInfo] = SplitFirst(*strValue);
                if (!strInfo)
                    bOk = bad(*strValue, "expected SERVER:INFO");
                else
                {
                    PeerAction action = ActionOf(PeerActionKind::SendText);
                    action.m_strServer = strServer;
                    action.m_strText = *strInfo;
                    options.m_actions.push_back(std::move(action));
                }
            }
        } else if (strName == "--send-data") {
            bOk = needValue();
            if (bOk) {
                PeerAction action = ActionOf(PeerActionKind::SendData);
                const auto [strServer, strSize] = SplitFirst(*strValue);
                action.m_strServer = strServer;
                if (strSize && strSize->size() > 1 && (*strSize)[0] == '@')
                    action.m_strFile = strSize->substr(1);
                else if (!strSize || !ParseNumber<uint32_t>(*strSize, 0, std::numeric_limits<uint32_t>::max(),
                                                            action.m_nCount))
                    bOk = bad(*strValue, "expected SERVER:SIZE or SERVER:@FILE");
                options.m_actions.push_back(std::move(action));
            }
        } else if (strName == "--send-buffers") {
            bOk = needValue();
            if (bOk)
            {
                PeerAction action = ActionOf(PeerActionKind::SendBuffers);
                action.m_strServer = *strValue;
                options.m_actions.push_back(std::move(action));
            }
        } else if (strName == "--control") {
            bOk = needValue();
            if (bOk) {
                const auto [strSub, strRest] = SplitFirst(*strValue);
                PeerAction action = ActionOf(PeerActionKind::Control);
                if (strSub == "request")
                    action.m_wSubKind = CTL_REQUEST;
                else if (strSub == "reply")
                    action.m_wSubKind = CTL_REPLY;
                else if (strSub == "join")
                    action.m_wSubKind = CTL_JOIN;
                else if (!ParseNumber<uint16_t>(strSub, 0, 0xFFFF, action.m_wSubKind))
                    bOk = bad(*strValue, "expected request|reply|join|N:SERVER:VIEWER");
                if (bOk && strRest) {
                    const auto [strServer, strViewer] = SplitFirst(*strRest);
                    action.m_strServer = strServer;
                    action.m_strViewer = strViewer.value_or("");
                } else if (bOk) {
                    bOk = bad(*strValue, "expected request|reply|join|N:SERVER:VIEWER");
                }
                options.m_actions.push_back(std::move(action));
            }
        } else if (strName == "--send-raw-hex") {
            bOk = needValue();
            if (bOk) {
                PeerAction action = ActionOf(PeerActionKind::SendRawHex);
                if (!ParseHex(*strValue, action.m_bytes))
                    bOk = bad(*strValue, "not an even number of hexadecimal digits");
                options.m_actions.push_back(std::move(action));
            }
        } else if (strName == "--sleep-ms") {
            bOk = needValue();
            if (bOk) {
                PeerAction action = ActionOf(PeerActionKind::Sleep);
                if (!ParseNumber(*strValue, 0, kIntMax, action.m_nMs))
                    bOk = bad(*strValue, "not a number");
                options.m_actions.push_back(std::move(action));
            }
        } else if (strName == "--expect") {
            bOk = needValue();
            if (bOk) {
                PeerAction action = ActionOf(PeerActionKind::Expect);
                action.m_nKind = ParseKind(*strValue);
                if (action.m_nKind == 0)
                    bOk = bad(*strValue, "not a message kind");
                options.m_actions.push_back(std::move(action));
            }
        } else {
            strError = "unknown option: " + strArg;
            bOk = false;
        }
        if (!bOk)
            return std::nullopt;
    }

    if (options.m_bHelp || options.m_bVersion)
        return options;
    if (!options.m_nPort) {
        strError = "--port is required";
        return std::nullopt;
    }
    if (options.m_bLogin) {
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
    std::ostringstream out;
    out << "Usage: " << strProgram
        << " --port N [--host 127.0.0.1] (--password-file F | --password-env VAR | --digest HEX)\n"
        << "       --name NAME --role server|viewer|N [actions...] [--wait-ms N] [--key-input-file F]\n"
        << "A test peer of Vexa Relay: connects, reads the welcome, logs in, does the actions in order and\n"
        << "prints every message it receives, one a line, after the seconds since start. It reads until\n"
        << "--wait-ms pass with nothing new, or until the relay closes the connection (\"closed by relay\").\n"
        << "Exit status: 0 done, 1 connect, send or expect failed, 2 wrong command line.\n"
        << "\n"
        << "Connection and login:\n"
        << "  --port N                  relay port\n"
        << "  --host ADDR               numeric IPv4 address of the relay (default 127.0.0.1)\n"
        << "  --password-file FILE      the password is the file's first line\n"
        << "  --password-env VAR        the password is the value of the environment variable\n"
        << "  --digest HEX              send this digest as it is, instead of a password's\n"
        << "  --name NAME               name to log in with\n"
        << "  --role server|viewer|N    role to log in with (0 server, anything else viewer)\n"
        << "  --no-login                send no login (for crafted exchanges)\n"
        << "  --key-input-file FILE     wire key input, the file's first line (default: built in)\n"
        << "  --wait-ms N               how long to wait for the welcome, an --expect, and for more\n"
        << "                            messages at the end (default 2000)\n"
        << "  --connect-timeout-ms N    how long a connect may take (default 5000)\n"
        << "\n"
        << "Actions, done in the order given:\n"
        << "  --send-events SERVER[:COUNT]       PK_EVENTS with COUNT (default 1) events for SERVER\n"
        << "  --send-text SERVER:INFO            PK_SERVER_TEXT from SERVER carrying INFO\n"
        << "  --send-data SERVER:SIZE|@FILE      PK_SERVER_DATA from SERVER: SIZE pattern bytes or FILE's bytes\n"
        << "  --send-buffers SERVER              PK_SERVER_BUFFERS from SERVER\n"
        << "  --control request|reply|join|N:SERVER:VIEWER\n"
        << "                                     PK_CONTROL of that sub-kind naming SERVER and VIEWER\n"
        << "  --send-raw-hex HEX                 these bytes as they are (a crafted frame)\n"
        << "  --sleep-ms N                       go on printing what arrives for N ms\n"
        << "  --expect KIND                      wait up to --wait-ms for a message of KIND\n"
        << "                                     (a name such as PK_SERVER_LIST or server_list, or 1..10)\n"
        << "\n"
        << "  -v, --verbose             also describe each message sent, on standard error\n"
        << "  -h, --help                this text\n"
        << "  --version                 the version\n";
    return out.str();
}

std::optional<std::string> ReadFirstLineOf(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string strLine;
    std::getline(in, strLine);
    if (in.bad())
        return std::nullopt;
    if (!strLine.empty() && strLine.back() == '\r')
        strLine.pop_back();
    return strLine;
}
