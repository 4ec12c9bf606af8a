#include "host/daemon/DaemonOptions.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

template <typename T>
bool ParseNumber(const std::string& strText, T nMin, T nMax, T& nOut)
{
    T nValue{};
    const char* pEnd = strText.data() + strText.size();
    const auto [pStop, ec] = std::from_chars(strText.data(), pEnd, nValue);
    if (ec != std::errc() || pStop != pEnd || nValue < nMin || nValue > nMax)
        return false;
    nOut = nValue;
    return true;
}

} // namespace

std::optional<DaemonOptions> ParseDaemonOptions(const std::vector<std::string>& args, std::string& strError)
{
    DaemonOptions options;
    constexpr int kIntMax = std::numeric_limits<int>::max();
    constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
    constexpr size_t kSizeMax = std::numeric_limits<size_t>::max();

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
        auto number = [&](auto nMin, auto nMax, auto& nOut) {
            const auto strValue = value();
            if (!strValue)
                return false;
            if (!ParseNumber(*strValue, nMin, nMax, nOut)) {
                strError = "option " + strName + ": not a number in range: " + *strValue;
                return false;
            }
            return true;
        };

        // A flag given a value ("--verbose=no") would otherwise do the opposite of what was asked.
        auto flag = [&](bool& bOut) {
            if (strInline) {
                strError = "option " + strName + " takes no value";
                return false;
            }
            bOut = true;
            return true;
        };

        bool bOk = true;
        if (strName == "-h" || strName == "--help") {
            bOk = flag(options.m_bHelp);
        } else if (strName == "--version") {
            bOk = flag(options.m_bVersion);
        } else if (strName == "-v" || strName == "--verbose") {
            bOk = flag(options.m_bVerbose);
        } else if (strName == "--port") {
            // Checked like the window's port field, at Start, with the operator's messages.
            bOk = (options.m_strPort = value()).has_value();
        } else if (strName == "--password-file") {
            bOk = (options.m_strPasswordFile = value()).has_value();
        } else if (strName == "--profile") {
            bOk = (options.m_strProfile = value()).has_value();
        } else if (strName == "--key-input-file") {
            bOk = (options.m_strKeyInputFile = value()).has_value();
        } else if (strName == "--admission-timeout-ms") {
            bOk = number(0, kIntMax, options.m_relayLimits.m_nAdmissionTimeoutMs);
        } else if (strName == "--accept-pause-ms") {
            bOk = number(0, kIntMax, options.m_relayLimits.m_nAcceptPauseMs);
        } else if (strName == "--max-peers") {
            bOk = number(1, kIntMax, options.m_relayLimits.m_nMaxPeers);
        } else if (strName == "--max-frame-bytes") {
            bOk = number(uint32_t{5}, kU32Max, options.m_relayLimits.m_nMaxFrameBytes);
        } else if (strName == "--accept-pacing") {
            const auto strValue = value();
            bOk = strValue.has_value();
            if (bOk && *strValue == "global") {
                options.m_relayLimits.m_acceptPacing = AcceptPacing::Global;
            } else if (bOk && *strValue == "per-source") {
                options.m_relayLimits.m_acceptPacing = AcceptPacing::PerSource;
            } else if (bOk) {
                strError = "option --accept-pacing: global or per-source, not: " + *strValue;
                bOk = false;
            }
        } else if (strName == "--max-pending") {
            bOk = number(1, kIntMax, options.m_relayLimits.m_nMaxPending);
        } else if (strName == "--max-pending-per-source") {
            bOk = number(1, kIntMax, options.m_relayLimits.m_nMaxPendingPerSource);
        } else if (strName == "--listen-backlog") {
            bOk = number(1, 65535, options.m_netLimits.m_nListenBacklog);
        } else if (strName == "--io-timeout-ms") {
            bOk = number(1, kIntMax, options.m_netLimits.m_nIoTimeoutMs);
        } else if (strName == "--max-queue-bytes") {
            bOk = number(size_t{1}, kSizeMax, options.m_netLimits.m_nMaxQueueBytes);
        } else if (strName == "--keepalive-idle-s") {
            // The kernel's own ranges, so that no connection fails to get the option.
            bOk = number(0, 32767, options.m_netLimits.m_nKeepAliveIdleS);
        } else if (strName == "--keepalive-interval-s") {
            bOk = number(1, 32767, options.m_netLimits.m_nKeepAliveIntervalS);
        } else if (strName == "--keepalive-count") {
            bOk = number(1, 127, options.m_netLimits.m_nKeepAliveCount);
        } else if (strName == "--user-timeout-ms") {
            bOk = number(0, kIntMax, options.m_netLimits.m_nUserTimeoutMs);
        } else if (strName == "--frame-deadline-ms") {
            bOk = number(0, kIntMax, options.m_netLimits.m_nFrameDeadlineMs);
        } else if (strName == "--min-frame-bytes-per-s") {
            bOk = number(uint32_t{0}, kU32Max, options.m_netLimits.m_nMinFrameBytesPerS);
        } else if (strName == "--max-incomplete-frame-bytes") {
            bOk = number(size_t{1}, kSizeMax, options.m_netLimits.m_nMaxIncompleteFrameBytes);
        } else if (strName == "--allow") {
            bOk = (options.m_strAllowFile = value()).has_value();
        } else if (strName == "--deny") {
            bOk = (options.m_strDenyFile = value()).has_value();
        } else if (strName == "--admin-listen") {
            bOk = (options.m_strAdminListen = value()).has_value();
        } else if (strName == "--max-per-address") {
            bOk = number(0, kIntMax, options.m_nMaxPerAddress);
        } else {
            strError = "unknown option: " + strArg;
            bOk = false;
        }
        if (!bOk)
            return std::nullopt;
    }
    return options;
}

std::string DaemonUsage(const std::string& strProgram)
{
    const RelayLimits relay;
    const NetLimits net;
    std::ostringstream out;
    out << "Usage: " << strProgram << " [options]\n"
        << "Vexa Relay: admits remote-desktop servers and viewers that know the relay password and\n"
        << "passes their messages on by name. Starts listening at once; SIGTERM or SIGINT stops it.\n"
        << "\n"
        << "Options:\n"
        << "  --port N                   port to listen on, 1025..65535 (default: the profile's, else 8370)\n"
        << "  --password-file FILE       the relay password is the file's first line\n"
        << "                             (default: the profile's, else the built-in default)\n"
        << "  --profile FILE             profile file (default: ./<program name>.INI)\n"
        << "  --key-input-file FILE      wire key input, the file's first line (default: built in)\n"
        << "  --admission-timeout-ms N   time a new connection has to log in (default " << relay.m_nAdmissionTimeoutMs << ")\n"
        << "  --accept-pause-ms N        pause of accepting after each accept (default " << relay.m_nAcceptPauseMs << ")\n"
        << "  --max-peers N              most peers admitted at once (default " << relay.m_nMaxPeers << ")\n"
        << "  --max-frame-bytes N        largest frame from an admitted peer (default " << relay.m_nMaxFrameBytes << ")\n"
        << "  --accept-pacing MODE       global: each accept pauses accepting for everyone (default);\n"
        << "                             per-source: only for further connections from the same address\n"
        << "  --max-pending N            per-source: connections waiting for login, in total (default " << relay.m_nMaxPending << ")\n"
        << "  --max-pending-per-source N per-source: connections waiting for login from one address (default " << relay.m_nMaxPendingPerSource << ")\n"
        << "  --listen-backlog N         connections the kernel holds while accepting pauses (default " << net.m_nListenBacklog << ")\n"
        << "  --io-timeout-ms N          a peer making no progress this long is ended (default " << net.m_nIoTimeoutMs << ")\n"
        << "  --max-queue-bytes N        a peer with more unsent output is ended (default " << net.m_nMaxQueueBytes << ")\n"
        << "  --keepalive-idle-s N       idle time before TCP keepalive probes a peer, 0: none (default " << net.m_nKeepAliveIdleS << ")\n"
        << "  --keepalive-interval-s N   time between unanswered probes (default " << net.m_nKeepAliveIntervalS << ")\n"
        << "  --keepalive-count N        unanswered probes that end a peer (default " << net.m_nKeepAliveCount << ")\n"
        << "  --user-timeout-ms N        sent data unacknowledged this long ends a peer, 0: the system's\n"
        << "                             (default " << net.m_nUserTimeoutMs << ")\n"
        << "  --frame-deadline-ms N      a frame not complete this long after its first byte is ended unless\n"
        << "                             it averages the minimum rate, 0: never (default " << net.m_nFrameDeadlineMs << ")\n"
        << "  --min-frame-bytes-per-s N  that minimum rate, 0: the deadline alone (default " << net.m_nMinFrameBytesPerS << ")\n"
        << "  --max-incomplete-frame-bytes N  bytes of incomplete frames of all peers; past it the largest\n"
        << "                             is ended (default " << net.m_nMaxIncompleteFrameBytes << ")\n"
        << "  --allow FILE               only addresses and ranges in FILE may connect (re-read on SIGHUP\n"
        << "                             and when it changes)\n"
        << "  --deny FILE                addresses and ranges in FILE may not connect (likewise)\n"
        << "  --max-per-address N        most connections open at once from one address (default 0: no limit)\n"
        << "  --admin-listen WHERE       serve /metrics, /status and /healthz over HTTP on ADDR:PORT or\n"
        << "                             unix:PATH (default: off; keep it on loopback or a Unix socket)\n"
        << "  -v, --verbose              one line per admission, refusal, departure and ended connection\n"
        << "  -h, --help                 this text\n"
        << "  --version                  the version\n";
    return out.str();
}

std::optional<std::string> ReadFirstLine(const std::string& strPath)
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
