/*
 * Holds one table of settings and runs every source of the configuration through it. A row knows
 * how to check and store a text (apply) and how to give the value back as text (show). Load goes
 * from the command line to the environment to the file, and an entry in m_given marks a setting as
 * taken, so a later source leaves it alone. Normal loading stops at the first mistake; checking
 * goes on and collects them. Printing, comparing and looking up settings use the same rows through
 * show, so a new row reaches them without more code.
 */
#include "host/daemon/DaemonOptions.h"

#include "cli/CommandLine.h"
#include "host/admin/AdminAddress.h"
#include "host/daemon/ConfigLines.h"
#include "net/ReadRate.h"
#include "support/Blanks.h"
#include "support/RegularFile.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

namespace {

// A configuration is a few dozen lines; anything near this size is not one.
constexpr size_t kMaxConfigFileBytes = 1024 * 1024;

// A setting's value read into the options; the error text (without the setting's name) or empty.
using Apply = std::function<std::string(const std::string&, DaemonOptions&)>;
// A setting's effective value as text, for --print-config.
using Show = std::function<std::string(const DaemonOptions&)>;

// Makes the Apply of a numeric setting with both bounds allowed. T is deduced from the two bounds
// and from the accessor's return type, and the three must agree exactly; that is why a row for a
// size_t field writes size_t{1} and not 1, which would not compile.
template <typename T> Apply Number(T nMin, T nMax, T& (*member)(DaemonOptions&))
{
    return [nMin, nMax, member](const std::string& strText, DaemonOptions& options) -> std::string {
        // The accessor is called with the options handed in at that moment, not when the table is
        // built. So one Apply can fill the real options or a scratch copy that only serves as a
        // check.
        if (ParseNumber(strText, nMin, nMax, member(options)))
            return {};
        return "not a whole number in " + std::to_string(nMin) + ".." + std::to_string(nMax) + ": " + strText;
    };
}

template <typename T> Show ShowNumber(T& (*member)(DaemonOptions&))
{
    // The accessors take options that can be changed, because Number writes through them. Here the
    // reference is only read, so the cast does not lead to a write into a const object.
    return
        [member](const DaemonOptions& options) { return std::to_string(member(const_cast<DaemonOptions&>(options))); };
}

// Makes the Apply of a text setting. An empty text is refused rather than taken as "unset", so an
// environment variable that is set but empty is a mistake for such a setting.
Apply Text(std::optional<std::string> DaemonOptions::*pMember)
{
    return [pMember](const std::string& strText, DaemonOptions& options) -> std::string {
        if (strText.empty())
            return "needs a value";
        options.*pMember = strText;
        return {};
    };
}

// strUnset is what the setting shows when no source gave it. Where it begins with a parenthesis,
// as "(none)" does, or is empty, PrintableConfig writes the setting as a comment, so the
// placeholder is not read back as a value.
Show ShowText(std::optional<std::string> DaemonOptions::*pMember, std::string strUnset)
{
    return [pMember, strUnset](const DaemonOptions& options) { return (options.*pMember).value_or(strUnset); };
}

// A flag in the environment or the configuration file: "true" or "false" and their usual spellings.
std::optional<bool> ParseBool(const std::string& strText)
{
    // The spellings are compared exactly: "yes" is true, but "Yes" and an empty text are neither,
    // and Flag reports them.
    for (const char* psz : {"1", "true", "yes", "on"})
        if (strText == psz)
            return true;
    for (const char* psz : {"0", "false", "no", "off"})
        if (strText == psz)
            return false;
    return std::nullopt;
}

// One row of the table. The name serves as the long option, the configuration key and, changed by
// EnvironmentName, the variable; the two functions are the only link to the field in
// DaemonOptions. m_bRepeatable is last and has a default, so a row that leaves it out takes one
// value.
struct Setting {
    std::string m_strName;      // the long option's name, the configuration key
    std::string m_strShort;     // "-v", or empty
    std::string m_strValueName; // empty for a flag
    std::string m_strHelp;
    Apply m_apply;
    Show m_show;
    bool m_bRepeatable = false; // each use adds to the list; a list elsewhere is comma-separated
    bool IsFlag() const { return m_strValueName.empty(); }
};

// Makes the Apply of a flag. On the command line a flag has no value, and Parse hands in "true";
// the environment and the file can also say "false".
Apply Flag(bool DaemonOptions::*pMember)
{
    return [pMember](const std::string& strText, DaemonOptions& options) -> std::string {
        const std::optional<bool> bValue = ParseBool(strText);
        if (!bValue)
            return "not true or false: " + strText;
        options.*pMember = *bValue;
        return {};
    };
}

// The two words shown are among those that ParseBool reads, so a printed flag can be read back.
Show ShowFlag(bool DaemonOptions::*pMember)
{
    return [pMember](const DaemonOptions& options) { return std::string(options.*pMember ? "true" : "false"); };
}

// The limits, reached through functions so one table can hold them all.
int& AdmissionTimeout(DaemonOptions& o)
{
    return o.m_relayLimits.m_nAdmissionTimeoutMs;
}
int& AcceptPause(DaemonOptions& o)
{
    return o.m_relayLimits.m_nAcceptPauseMs;
}
int& MaxPeers(DaemonOptions& o)
{
    return o.m_relayLimits.m_nMaxPeers;
}
// The return type is that of the field, and the rows must use bounds of the same type.
uint32_t& MaxFrame(DaemonOptions& o)
{
    return o.m_relayLimits.m_nMaxFrameBytes;
}
int& MaxPending(DaemonOptions& o)
{
    return o.m_relayLimits.m_nMaxPending;
}
int& MaxPendingPerSource(DaemonOptions& o)
{
    return o.m_relayLimits.m_nMaxPendingPerSource;
}
int& ListenBacklog(DaemonOptions& o)
{
    return o.m_netLimits.m_nListenBacklog;
}
int& IoTimeout(DaemonOptions& o)
{
    return o.m_netLimits.m_nIoTimeoutMs;
}
size_t& MaxQueue(DaemonOptions& o)
{
    return o.m_netLimits.m_nMaxQueueBytes;
}
size_t& MaxTotalQueue(DaemonOptions& o)
{
    return o.m_netLimits.m_nMaxTotalQueueBytes;
}
int& IoThreads(DaemonOptions& o)
{
    return o.m_netLimits.m_nIoThreads;
}
int& MaxPerAddress(DaemonOptions& o)
{
    return o.m_nMaxPerAddress;
}
int& ProxyHeaderTimeout(DaemonOptions& o)
{
    return o.m_nProxyHeaderTimeoutMs;
}
int& SourcePrefixV4(DaemonOptions& o)
{
    return o.m_netLimits.m_sourcePrefix.m_nV4Bits;
}
int& SourcePrefixV6(DaemonOptions& o)
{
    return o.m_netLimits.m_sourcePrefix.m_nV6Bits;
}
int& Drain(DaemonOptions& o)
{
    return o.m_nDrainMs;
}
int& KeepAliveIdle(DaemonOptions& o)
{
    return o.m_netLimits.m_nKeepAliveIdleS;
}
int& KeepAliveInterval(DaemonOptions& o)
{
    return o.m_netLimits.m_nKeepAliveIntervalS;
}
int& KeepAliveCount(DaemonOptions& o)
{
    return o.m_netLimits.m_nKeepAliveCount;
}
int& UserTimeout(DaemonOptions& o)
{
    return o.m_netLimits.m_nUserTimeoutMs;
}
int& FrameDeadline(DaemonOptions& o)
{
    return o.m_netLimits.m_nFrameDeadlineMs;
}
uint32_t& MinFrameRate(DaemonOptions& o)
{
    return o.m_netLimits.m_nMinFrameBytesPerS;
}
size_t& MaxIncomplete(DaemonOptions& o)
{
    return o.m_netLimits.m_nMaxIncompleteFrameBytes;
}
uint64_t& PeerRate(DaemonOptions& o)
{
    return o.m_netLimits.m_nPeerRateBytesPerS;
}
uint64_t& PeerBurst(DaemonOptions& o)
{
    return o.m_netLimits.m_nPeerBurstBytes;
}
uint64_t& TotalRate(DaemonOptions& o)
{
    return o.m_netLimits.m_nTotalRateBytesPerS;
}
int& ClusterLease(DaemonOptions& o)
{
    return o.m_cluster.m_nLeaseMs;
}
int& ClaimTimeout(DaemonOptions& o)
{
    return o.m_relayLimits.m_nClaimTimeoutMs;
}

// A cluster's text settings live in their own record.
Apply ClusterText(std::optional<std::string> DaemonOptions::Cluster::*pMember)
{
    return [pMember](const std::string& strText, DaemonOptions& options) -> std::string {
        if (strText.empty())
            return "needs a value";
        options.m_cluster.*pMember = strText;
        return {};
    };
}

Show ShowClusterText(std::optional<std::string> DaemonOptions::Cluster::*pMember, std::string strUnset)
{
    return
        [pMember, strUnset](const DaemonOptions& options) { return (options.m_cluster.*pMember).value_or(strUnset); };
}

// HOST:PORT with a port in 0..65535 (0 for listening: the system picks one); IPv6 in brackets.
bool IsHostAndPort(const std::string& strText, bool bPortZeroAllowed)
{
    // The last colon divides host from port, so the colons inside a bracketed IPv6 address stay
    // with the host: "[::]:8370" gives "[::]" and "8370". A text without a colon, or with nothing
    // before it, is refused.
    const size_t nColon = strText.rfind(':');
    if (nColon == std::string::npos || nColon == 0)
        return false;
    const std::string strHost = strText.substr(0, nColon);
    // A host that opens with a bracket must close with one and hold something between, so "[]"
    // with its two characters fails. Without brackets a colon in the host is refused: in "::1:80"
    // nobody could tell where the address ends. What stands in the brackets is not examined here.
    if (strHost.front() == '[' ? strHost.back() != ']' || strHost.size() < 3 : strHost.find(':') != std::string::npos)
        return false;
    uint32_t nPort = 0;
    return ParseNumber<uint32_t>(strText.substr(nColon + 1), bPortZeroAllowed ? 0 : 1, 65535, nPort);
}

// Checks a comma-separated list of server URLs and stores it whole. Blanks around an item and
// empty items are passed over; the first item of the wrong form ends the check with nothing
// stored.
std::string CheckClusterServers(const std::string& strText, DaemonOptions& options)
{
    std::string strItem;
    std::istringstream items(strText);
    bool bAny = false;
    while (std::getline(items, strItem, ',')) {
        const std::string strUrl = std::string(WithoutBlanks(strItem));
        if (strUrl.empty())
            continue;
        std::string strRest;
        for (const char* pszScheme : {"nats://", "tls://"}) {
            // strRest is filled only when one of the two schemes matches, and the scheme is
            // compared in lower case. An unknown scheme therefore leaves it empty, which the test
            // below refuses together with a URL that ends after its scheme.
            if (strUrl.rfind(pszScheme, 0) == 0)
                strRest = strUrl.substr(std::strlen(pszScheme));
        }
        // Credentials belong in their own options, not in a URL that --print-config shows.
        if (strRest.empty() || strRest.find('@') != std::string::npos || strRest.find('/') != std::string::npos ||
            !IsHostAndPort(strRest, false))
            return "not nats://HOST:PORT: " + strUrl;
        bAny = true;
    }
    // Reached with nothing found for an empty text or one of commas and blanks, such as " , ".
    if (!bAny)
        return "needs a NATS server, nats://HOST:PORT";
    // The text is kept as given, with its commas and blanks, so --print-config shows what was
    // written; splitting it again is left to its user.
    options.m_cluster.m_strServers = strText;
    return {};
}

// The table that the rest of this code walks. Its order is the order of the options in the help
// and the lines of --print-config, and also the order in which environment and file values are
// applied, so it decides which mistake is reported first.
const std::vector<Setting>& Settings()
{
    constexpr int kIntMax = std::numeric_limits<int>::max();
    constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
    constexpr size_t kSizeMax = std::numeric_limits<size_t>::max();
    // Default-made limits supply the numbers in the help texts, so a changed default shows up in
    // the help without a second edit.
    const RelayLimits relay;
    const NetLimits net;
    auto dflt = [](auto n) { return " (default " + std::to_string(n) + ")"; };

    // Built at the first call and kept until the program ends. CDaemonCommandLine holds pointers
    // to its rows, which stay valid because the vector is const and never grows.
    static const std::vector<Setting> settings = {
        {"port", "-p", "N", "port to listen on, 1025..65535 (default: the profile's, else 8370)",
         [](const std::string& strText, DaemonOptions& options) -> std::string {
             // The number serves only as the check. The options keep the text, and an unset text
             // is how PrintableConfig and others can tell that no port was given.
             uint32_t nPort = 0;
             if (!ParseNumber<uint32_t>(strText, 1025, 65535, nPort))
                 return "not a port in 1025..65535: " + strText;
             options.m_strPort = strText;
             return {};
         },
         ShowText(&DaemonOptions::m_strPort, "")},
        {"listen", "-l", "ADDR[:PORT]",
         "listen on this numeric address (IPv6 in brackets: [::]:8370), on its port or --port; repeatable "
         "(default: every IPv4 address)",
         [](const std::string& strText, DaemonOptions& options) -> std::string {
             // Takes one address or a comma-separated list and adds to what is there, since Parse
             // calls it once for each --listen. Sources do not mix: once the command line has
             // given listen, ApplyFrom does not add the addresses of a lower source.
             std::string strItem;
             std::istringstream items(strText);
             bool bAny = false;
             while (std::getline(items, strItem, ',')) {
                 const std::string strAddress = std::string(WithoutBlanks(strItem));
                 if (strAddress.empty())
                     continue;
                 std::string strError;
                 const std::optional<ListenAddress> address = ParseListenAddress(strAddress, strError);
                 if (!address)
                     return strError;
                 // The two lists grow together: the parsed address is for use, the text as written
                 // is for showing and comparing.
                 options.m_listen.push_back(*address);
                 options.m_listenTexts.push_back(strAddress);
                 bAny = true;
             }
             // A text of commas and blanks has no address, and is refused instead of being taken
             // for the default.
             return bAny ? std::string() : "needs an address";
         },
         [](const DaemonOptions& options) {
             // Joined with ", ", which the reader above splits and trims again. With no address
             // given the real default is shown, not a placeholder in parentheses, so it is printed
             // as a setting line.
             std::string strList;
             for (const std::string& strText : options.m_listenTexts)
                 strList += (strList.empty() ? "" : ", ") + strText;
             return strList.empty() ? std::string("0.0.0.0") : strList;
         },
         true},
        {"password-file", "", "FILE",
         "the relay password is the file's first line (default: the profile's, else the factory password)",
         Text(&DaemonOptions::m_strPasswordFile), ShowText(&DaemonOptions::m_strPasswordFile, "")},
        {"profile", "", "FILE",
         "profile file: presence records, the saved port and password (default: "
         "./<program name>.INI)",
         Text(&DaemonOptions::m_strProfile), ShowText(&DaemonOptions::m_strProfile, "")},
        {"key-input-file", "", "FILE", "wire key input, the file's first line (default: built in)",
         Text(&DaemonOptions::m_strKeyInputFile), ShowText(&DaemonOptions::m_strKeyInputFile, "(built in)")},
        {"save-settings", "", "", "store the port and the password in the profile at start, as the window's Start does",
         Flag(&DaemonOptions::m_bSaveSettings), ShowFlag(&DaemonOptions::m_bSaveSettings)},
        {"admission-timeout-ms", "", "N", "time a new connection has to log in" + dflt(relay.m_nAdmissionTimeoutMs),
         Number(0, kIntMax, &AdmissionTimeout), ShowNumber(&AdmissionTimeout)},
        {"accept-pause-ms", "", "N", "pause of accepting after each accept" + dflt(relay.m_nAcceptPauseMs),
         Number(0, kIntMax, &AcceptPause), ShowNumber(&AcceptPause)},
        {"max-peers", "", "N", "most peers admitted at once" + dflt(relay.m_nMaxPeers), Number(1, kIntMax, &MaxPeers),
         ShowNumber(&MaxPeers)},
        {"max-frame-bytes", "", "N", "largest frame from an admitted peer" + dflt(relay.m_nMaxFrameBytes),
         Number(uint32_t{5}, kU32Max, &MaxFrame), ShowNumber(&MaxFrame)},
        {"accept-pacing", "", "MODE",
         "global: each accept pauses accepting for everyone (default); per-source: only for further "
         "connections from the same address",
         [](const std::string& strText, DaemonOptions& options) -> std::string {
             // The choice is compared exactly, and the mode is left alone when neither word
             // matches.
             if (strText == "global")
                 options.m_relayLimits.m_acceptPacing = AcceptPacing::Global;
             else if (strText == "per-source")
                 options.m_relayLimits.m_acceptPacing = AcceptPacing::PerSource;
             else
                 return "global or per-source, not: " + strText;
             return {};
         },
         [](const DaemonOptions& options) {
             return std::string(options.m_relayLimits.m_acceptPacing == AcceptPacing::PerSource ? "per-source"
                                                                                                : "global");
         }},
        {"max-pending", "", "N", "per-source: connections waiting for login, in total" + dflt(relay.m_nMaxPending),
         Number(1, kIntMax, &MaxPending), ShowNumber(&MaxPending)},
        {"max-pending-per-source", "", "N",
         "per-source: connections waiting for login from one address" + dflt(relay.m_nMaxPendingPerSource),
         Number(1, kIntMax, &MaxPendingPerSource), ShowNumber(&MaxPendingPerSource)},
        {"listen-backlog", "", "N", "connections the kernel holds while accepting pauses" + dflt(net.m_nListenBacklog),
         Number(1, 65535, &ListenBacklog), ShowNumber(&ListenBacklog)},
        {"io-timeout-ms", "", "N", "a peer making no progress this long is ended" + dflt(net.m_nIoTimeoutMs),
         Number(1, kIntMax, &IoTimeout), ShowNumber(&IoTimeout)},
        {"max-queue-bytes", "", "N", "a peer with more unsent output is ended" + dflt(net.m_nMaxQueueBytes),
         Number(size_t{1}, kSizeMax, &MaxQueue), ShowNumber(&MaxQueue)},
        {"max-total-queue-bytes", "", "N",
         "unsent output of all peers together; past it the peer with the largest queue is ended, 0: no bound "
         "(default 1 GiB, an eighth of the memory on a machine with less than 8 GiB; here " +
             std::to_string(net.m_nMaxTotalQueueBytes) + ")",
         Number(size_t{0}, kSizeMax, &MaxTotalQueue), ShowNumber(&MaxTotalQueue)},
        {"io-threads", "", "N",
         "threads that read and write the connections, 1..64 (default: one fewer than the CPUs, between 1 and 16)",
         Number(1, 64, &IoThreads),
         [](const DaemonOptions& options) {
             // 0 means that no source gave a number. The range 1..64 above keeps a user from
             // giving 0, so it cannot be mistaken for a choice.
             const int nThreads = options.m_netLimits.m_nIoThreads;
             return nThreads == 0 ? std::string("(one fewer than the CPUs)") : std::to_string(nThreads);
         }},
        // The kernel's own ranges for keepalive, so that no connection fails to get the option.
        {"keepalive-idle-s", "", "N",
         "idle time before TCP keepalive probes a peer, 0: none" + dflt(net.m_nKeepAliveIdleS),
         Number(0, 32767, &KeepAliveIdle), ShowNumber(&KeepAliveIdle)},
        {"keepalive-interval-s", "", "N", "time between unanswered probes" + dflt(net.m_nKeepAliveIntervalS),
         Number(1, 32767, &KeepAliveInterval), ShowNumber(&KeepAliveInterval)},
        {"keepalive-count", "", "N", "unanswered probes that end a peer" + dflt(net.m_nKeepAliveCount),
         Number(1, 127, &KeepAliveCount), ShowNumber(&KeepAliveCount)},
        {"user-timeout-ms", "", "N",
         "sent data unacknowledged this long ends a peer, 0: the system's" + dflt(net.m_nUserTimeoutMs),
         Number(0, kIntMax, &UserTimeout), ShowNumber(&UserTimeout)},
        {"frame-deadline-ms", "", "N",
         "a frame not complete this long after its first byte is ended unless it averages the minimum rate, "
         "0: never" +
             dflt(net.m_nFrameDeadlineMs),
         Number(0, kIntMax, &FrameDeadline), ShowNumber(&FrameDeadline)},
        {"min-frame-bytes-per-s", "", "N", "that minimum rate, 0: the deadline alone" + dflt(net.m_nMinFrameBytesPerS),
         Number(uint32_t{0}, kU32Max, &MinFrameRate), ShowNumber(&MinFrameRate)},
        {"max-incomplete-frame-bytes", "", "N",
         "bytes of incomplete frames of all peers; past it the largest is ended" + dflt(net.m_nMaxIncompleteFrameBytes),
         Number(size_t{1}, kSizeMax, &MaxIncomplete), ShowNumber(&MaxIncomplete)},
        // What peers send is read at most this fast; TCP holds the sender back, nothing is dropped.
        {"peer-rate", "", "BYTES/S",
         "what one peer may send, in bytes a second, 0: no limit" + dflt(net.m_nPeerRateBytesPerS),
         Number(uint64_t{0}, kMaxRateBytesPerS, &PeerRate), ShowNumber(&PeerRate)},
        {"peer-burst", "", "BYTES",
         "what a peer may send at once beyond its rate, 0: one second at --peer-rate" + dflt(net.m_nPeerBurstBytes),
         Number(uint64_t{0}, kMaxRateBurstBytes, &PeerBurst), ShowNumber(&PeerBurst)},
        {"total-rate", "", "BYTES/S",
         "what all peers together may send, shared equally among those that want more, 0: no limit" +
             dflt(net.m_nTotalRateBytesPerS),
         Number(uint64_t{0}, kMaxRateBytesPerS, &TotalRate), ShowNumber(&TotalRate)},
        {"allow", "", "FILE",
         "only addresses and ranges in FILE may connect (read again on SIGHUP and when it changes)",
         Text(&DaemonOptions::m_strAllowFile), ShowText(&DaemonOptions::m_strAllowFile, "(none)")},
        {"deny", "", "FILE", "addresses and ranges in FILE may not connect (likewise)",
         Text(&DaemonOptions::m_strDenyFile), ShowText(&DaemonOptions::m_strDenyFile, "(none)")},
        {"max-per-address", "", "N",
         "most connections open at once from one source (an address, or its network: --source-prefix-v4, -v6) "
         "(default 0: no limit)",
         Number(0, kIntMax, &MaxPerAddress), ShowNumber(&MaxPerAddress)},
        // One IPv6 host is given a /64 as a rule: counted by whole address it would be 2^64 sources.
        {"source-prefix-v4", "", "BITS",
         "IPv4 addresses sharing this many leading bits are one source, for per-source pacing and "
         "--max-per-address, 0..32" +
             dflt(net.m_sourcePrefix.m_nV4Bits),
         Number(0, 32, &SourcePrefixV4), ShowNumber(&SourcePrefixV4)},
        {"source-prefix-v6", "", "BITS", "the same for IPv6 addresses, 0..128" + dflt(net.m_sourcePrefix.m_nV6Bits),
         Number(0, 128, &SourcePrefixV6), ShowNumber(&SourcePrefixV6)},
        {"proxy-protocol-from", "", "CIDR[,CIDR...]",
         "connections from these addresses (a load balancer's) must begin with a PROXY protocol header, v1 or "
         "v2, whose source address then stands for the peer's (default: none)",
         [](const std::string& strText, DaemonOptions& options) -> std::string {
             // The list is parsed only to find mistakes early and the result is dropped; the
             // options keep the text, and the access list is built from it by the same function
             // when it is needed.
             std::string strError;
             if (strText.empty() || !ParseProxyProtocolFrom(strText, strError))
                 return strText.empty() ? "needs a value" : strError;
             options.m_strProxyProtocolFrom = strText;
             return {};
         },
         ShowText(&DaemonOptions::m_strProxyProtocolFrom, "(none)")},
        {"proxy-protocol-timeout-ms", "", "N",
         "how long a PROXY header may take to arrive before its connection is ended" +
             dflt(DaemonOptions().m_nProxyHeaderTimeoutMs),
         Number(1, kIntMax, &ProxyHeaderTimeout), ShowNumber(&ProxyHeaderTimeout)},
        {"admin-listen", "", "WHERE",
         "serve /metrics, /status and /healthz over HTTP on ADDR:PORT or unix:PATH (default: off; keep it on "
         "loopback or a Unix socket)",
         [](const std::string& strText, DaemonOptions& options) -> std::string {
             // Parsed for its error alone, as with the proxy addresses above; the text is what the
             // options keep.
             std::string strError;
             if (!ParseAdminAddress(strText, strError))
                 return strError;
             options.m_strAdminListen = strText;
             return {};
         },
         ShowText(&DaemonOptions::m_strAdminListen, "(off)")},
        {"drain-ms", "", "N",
         "on SIGTERM or SIGINT, how long queued messages may take to go out before the connections end" +
             dflt(DaemonOptions().m_nDrainMs),
         Number(0, kIntMax, &Drain), ShowNumber(&Drain)},
        {"cluster", "", "URLS",
         "be one node of a cluster whose names and members NATS holds: nats://HOST:PORT, comma-separated "
         "(default: off, a relay of its own)",
         CheckClusterServers, ShowClusterText(&DaemonOptions::Cluster::m_strServers, "(off)")},
        {"node-name", "", "NAME",
         "this node's name in the cluster, unique among the live nodes (default: the host name)",
         [](const std::string& strText, DaemonOptions& options) -> std::string {
             // The limit counts bytes, and it is tested before the characters, so an overlong name
             // is reported for its length.
             if (strText.empty() || strText.size() > 64)
                 return "needs 1 to 64 characters";
             for (const char c : strText) {
                 // isalnum is undefined for a negative value, which a plain char above 127 can be;
                 // the cast prevents that. Blanks, slashes and quotes do not pass.
                 if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
                     return "only letters, digits, '.', '-' and '_': " + strText;
             }
             options.m_cluster.m_strNodeName = strText;
             return {};
         },
         ShowClusterText(&DaemonOptions::Cluster::m_strNodeName, "(the host name)")},
        {"cluster-secret-file", "", "FILE",
         "the secret node links prove to each other, the file's first line; required with --cluster, readable by "
         "its owner only",
         ClusterText(&DaemonOptions::Cluster::m_strSecretFile),
         ShowClusterText(&DaemonOptions::Cluster::m_strSecretFile, "(none)")},
        {"cluster-lease-ms", "", "N",
         "a node that has not renewed its membership this long is dead and its names free" +
             dflt(DaemonOptions().m_cluster.m_nLeaseMs),
         Number(200, 3600000, &ClusterLease), ShowNumber(&ClusterLease)},
        {"cluster-claim-timeout-ms", "", "N",
         "a login whose name the cluster has not confirmed in this time is refused" + dflt(relay.m_nClaimTimeoutMs),
         Number(1, kIntMax, &ClaimTimeout), ShowNumber(&ClaimTimeout)},
        {"cluster-listen", "", "ADDR:PORT",
         "where node links are accepted (default: every address, a port the system picks)",
         [](const std::string& strText, DaemonOptions& options) -> std::string {
             if (!IsHostAndPort(strText, true))
                 return "not ADDR:PORT: " + strText;
             options.m_cluster.m_strListen = strText;
             return {};
         },
         ShowClusterText(&DaemonOptions::Cluster::m_strListen, "(every address, a port the system picks)")},
        {"cluster-advertise", "", "HOST:PORT",
         "where the other nodes reach this node's links (default: the local address of the NATS connection, "
         "and the links' port)",
         [](const std::string& strText, DaemonOptions& options) -> std::string {
             // Port 0 is refused here: this address is what other nodes connect to, and 0 cannot
             // be dialled.
             if (!IsHostAndPort(strText, false))
                 return "not HOST:PORT: " + strText;
             options.m_cluster.m_strAdvertise = strText;
             return {};
         },
         ShowClusterText(&DaemonOptions::Cluster::m_strAdvertise, "(the NATS connection's local address)")},
        {"cluster-creds", "", "FILE", "NATS credentials file (a user JWT and its key)",
         ClusterText(&DaemonOptions::Cluster::m_strCredsFile),
         ShowClusterText(&DaemonOptions::Cluster::m_strCredsFile, "(none)")},
        {"cluster-user", "", "NAME", "NATS user name, with --cluster-password-file",
         ClusterText(&DaemonOptions::Cluster::m_strUser),
         ShowClusterText(&DaemonOptions::Cluster::m_strUser, "(none)")},
        {"cluster-password-file", "", "FILE", "NATS user's password, the file's first line",
         ClusterText(&DaemonOptions::Cluster::m_strPasswordFile),
         ShowClusterText(&DaemonOptions::Cluster::m_strPasswordFile, "(none)")},
        {"cluster-token-file", "", "FILE", "NATS token, the file's first line",
         ClusterText(&DaemonOptions::Cluster::m_strTokenFile),
         ShowClusterText(&DaemonOptions::Cluster::m_strTokenFile, "(none)")},
        {"cluster-tls-ca", "", "FILE", "CA certificates that NATS's TLS certificate must chain to",
         ClusterText(&DaemonOptions::Cluster::m_strTlsCa),
         ShowClusterText(&DaemonOptions::Cluster::m_strTlsCa, "(none)")},
        {"cluster-tls-cert", "", "FILE", "this node's TLS client certificate for NATS, with --cluster-tls-key",
         ClusterText(&DaemonOptions::Cluster::m_strTlsCert),
         ShowClusterText(&DaemonOptions::Cluster::m_strTlsCert, "(none)")},
        {"cluster-tls-key", "", "FILE", "the key of --cluster-tls-cert",
         ClusterText(&DaemonOptions::Cluster::m_strTlsKey),
         ShowClusterText(&DaemonOptions::Cluster::m_strTlsKey, "(none)")},
        {"log-level", "", "LEVEL",
         "error, warn, info (default: admissions, refusals, departures, ended connections) or debug",
         [](const std::string& strText, DaemonOptions& options) -> std::string {
             // The same names are used for reading and for showing, through ParseLogLevel and
             // LogLevelName, so a printed level reads back. Load may still raise the level to
             // debug when verbose is set.
             const std::optional<LogLevel> level = ParseLogLevel(strText);
             if (!level)
                 return "error, warn, info or debug, not: " + strText;
             options.m_logLevel = *level;
             return {};
         },
         [](const DaemonOptions& options) { return std::string(LogLevelName(options.m_logLevel)); }},
        {"verbose", "-v", "", "the log level debug", Flag(&DaemonOptions::m_bVerbose),
         ShowFlag(&DaemonOptions::m_bVerbose)},
    };
    return settings;
}

// Makes the variable's name from the setting's: "io-threads" becomes "VEXA_RELAYD_IO_THREADS".
// UnknownEnvironmentVariables compares against the same result, so both change together. The cast
// is there because toupper, too, is undefined for negative values.
std::string EnvironmentName(const std::string& strSetting)
{
    std::string strName = "VEXA_RELAYD_";
    for (const char c : strSetting)
        strName += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return strName;
}

// The command line's own parse: the settings plus --config, --print-config, --help, --version.
class CDaemonCommandLine {
public:
    explicit CDaemonCommandLine(const std::string& strProgram);

    std::string Help() const { return m_app.help(); }
    // Parses and applies what the command line gives; the rest is left to the other sources.
    bool Parse(const std::vector<std::string>& args, DaemonOptions& options, std::string& strError);

private:
    CLI::App m_app;
    // Ties each row of the table to its option in m_app, so Parse can ask which ones were used.
    // Neither pointer is owned here: the rows belong to Settings() and the options to m_app.
    std::vector<std::pair<const Setting*, CLI::Option*>> m_options;
};

CDaemonCommandLine::CDaemonCommandLine(const std::string& strProgram)
    : m_app("Vexa Relay: admits remote-desktop servers and viewers that know the relay password and passes\n"
            "their messages on by name. Starts listening at once; SIGTERM or SIGINT stops it, SIGHUP\n"
            "reads the configuration file again.",
            strProgram)
{
    UseGnuConventions(m_app);
    m_app.get_formatter()->column_width(30);
    m_app.footer("Every option can also be given as an environment variable (VEXA_RELAYD_ and the name in capitals,\n"
                 "dashes as underscores: VEXA_RELAYD_MAX_PEERS=32) or a line of the configuration file\n"
                 "(max-peers = 32). The command line wins, then the environment, then the file, then the\n"
                 "profile, then the factory value.\n"
                 "Exit status: 0 after SIGTERM or SIGINT, 1 when it cannot listen, 2 for a wrong command line,\n"
                 "75 when another vexa-relayd uses the profile, 78 for a wrong environment variable,\n"
                 "configuration file, profile or password file, and for a cluster node name that a live\n"
                 "node has.");
    // Adds an option for each row, in table order, with the short name first where there is one:
    // "-p,--port". A row without a value name becomes a flag.
    for (const Setting& setting : Settings()) {
        std::string strNames = setting.m_strShort.empty() ? "" : setting.m_strShort + ",";
        strNames += "--" + setting.m_strName;
        CLI::Option* pOption = nullptr;
        if (setting.IsFlag()) {
            pOption = m_app.add_flag(strNames, setting.m_strHelp);
        } else {
            pOption = m_app.add_option(strNames, setting.m_strHelp)->type_name(setting.m_strValueName)->expected(1);
            // A repeatable option keeps each of its uses, so two uses of --listen both reach
            // Parse. For other options Parse takes the last result.
            if (setting.m_bRepeatable)
                pOption->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            const Apply apply = setting.m_apply;
            // Tries the value on options that are thrown away, so a wrong value already fails the
            // parse, with the option named. An empty text means that the value is accepted, which
            // is also what CLI11 expects of a validator. Parse applies the value again to the real
            // options.
            pOption->check(CLI::Validator(
                [apply](std::string& strValue) {
                    DaemonOptions scratch;
                    return apply(strValue, scratch);
                },
                ""));
        }
        m_options.emplace_back(&setting, pOption);
    }
    // These options are not rows of the table, so they cannot be set by a line of the
    // configuration file and get no line of their own in --print-config. The file's path has its
    // own variable, read in Load.
    m_app
        .add_option("--config", "configuration file of name = value lines, below the environment (also "
                                "VEXA_RELAYD_CONFIG)")
        ->type_name("FILE")
        ->expected(1);
    const std::string strPrintConfigHelp =
        "print every setting, its value and where it came from, as a configuration file, then exit";
    const std::string strCheckConfigHelp = "read every source in full, report every mistake, then exit (0: no mistake)";
    const std::string strVersionHelp = "print the version and exit";
    m_app.add_flag("--print-config", strPrintConfigHelp);
    m_app.add_flag("--check-config", strCheckConfigHelp);
    m_app.add_flag("--version", strVersionHelp);
}

// Fills the options in two steps: CLI11 parses the arguments, then the rows apply what was given.
// With --help the second step is left out, so nothing but m_bHelp is to be relied on. On false,
// strError holds the reason and the options may be partly filled.
bool CDaemonCommandLine::Parse(const std::vector<std::string>& args, DaemonOptions& options, std::string& strError)
{
    if (!ParseCommandLine(m_app, args, options.m_bHelp, strError))
        return false;
    if (options.m_bHelp)
        return true;
    for (const auto& [pSetting, pOption] : m_options) {
        // An option that was not used gets no entry in m_given, and that is what leaves it open to
        // the environment and the file.
        if (pOption->count() == 0)
            continue;
        // A flag has no text of its own, so its row is given "true". Starting from one value keeps
        // the loop below the same for single and repeatable settings.
        std::vector<std::string> values = {pSetting->IsFlag() ? "true" : pOption->results().back()};
        if (pSetting->m_bRepeatable)
            values = pOption->results();
        std::string strGiven;
        for (const std::string& strValue : values) {
            strError = pSetting->m_apply(strValue, options);
            if (!strError.empty()) {
                strError = "--" + pSetting->m_strName + ": " + strError;
                return false;
            }
            // Records the values as one list: "-l A -l B" is applied twice and noted as "A, B".
            strGiven += (strGiven.empty() ? "" : ", ") + strValue;
        }
        // Set after the values were applied without error; from here on ApplyFrom treats the
        // setting as given by a higher source.
        options.m_given[pSetting->m_strName] = {strGiven, "command line", SettingSource::CommandLine};
    }
    if (m_app.get_option("--config")->count() > 0)
        options.m_strConfigFile = m_app.get_option("--config")->results().back();
    options.m_bPrintConfig = m_app.get_option("--print-config")->count() > 0;
    options.m_bCheckConfig = m_app.get_option("--check-config")->count() > 0;
    options.m_bVersion = m_app.get_option("--version")->count() > 0;
    return true;
}

// Applies a value from a source below the command line, unless a higher source gave it. With
// bCheckOverridden the value is checked also when a higher source gave the setting.
bool ApplyFrom(const Setting& setting, const std::string& strValue, SettingSource source, const std::string& strSource,
               DaemonOptions& options, std::string& strError, bool bCheckOverridden = false)
{
    // The sources must be applied from the highest to the lowest, because the first to give a
    // setting keeps it. A value that is overridden is normally not even looked at, so a mistake in
    // it does not stop a start.
    if (options.m_given.count(setting.m_strName) > 0) {
        if (!bCheckOverridden)
            return true;
        // Checked on scratch options, as the real ones must keep the higher source's value. The
        // message adds which source overrides it, so the reader knows that the mistake has no
        // effect at present.
        DaemonOptions scratch;
        const std::string strProblem = setting.m_apply(strValue, scratch);
        if (strProblem.empty())
            return true;
        strError = strSource + ": " + setting.m_strName + ": " + strProblem + " (overridden by " +
                   options.m_given.at(setting.m_strName).m_strSource + ")";
        return false;
    }
    // A value that fails makes no entry in m_given. When all sources are checked, a lower source
    // can then still supply the setting, and its value is checked as one that would be used.
    const std::string strProblem = setting.m_apply(strValue, options);
    if (!strProblem.empty()) {
        strError = strSource + ": " + setting.m_strName + ": " + strProblem;
        return false;
    }
    options.m_given[setting.m_strName] = {strValue, strSource, source};
    return true;
}

bool ReadConfigText(const std::string& strPath, std::string& strText, std::string& strError)
{
    // Read whole first: on SIGHUP this runs on the event loop, where a FIFO must not block it.
    auto file = ReadRegularFile(strPath, kMaxConfigFileBytes, strError);
    if (!file) {
        strError = "cannot read the configuration file " + strPath + ": " + strError;
        return false;
    }
    strText = std::move(file->m_strText);
    return true;
}

// Every mistake goes to mistakes; returns whether there was none. bCheckOverridden: also the
// values that the command line or the environment override.
bool ApplyConfigFile(const std::string& strPath, DaemonOptions& options, std::vector<std::string>& mistakes,
                     bool bCheckOverridden)
{
    // Goes through the file in three steps: read the text, parse it into entries, then apply one
    // entry for each setting. Without bCheckOverridden it returns at the first step or setting
    // that fails.
    std::string strText;
    std::string strError;
    if (!ReadConfigText(strPath, strText, strError)) {
        mistakes.push_back(strError);
        return false;
    }
    // mistakes may already hold those of the command line and the environment, so only growth past
    // this count is the file's doing; the return value rests on it too.
    const size_t nBefore = mistakes.size();
    const std::vector<ConfigEntry> lines = ParseConfigText(strText, strPath, mistakes);
    if (mistakes.size() > nBefore && !bCheckOverridden)
        return false;
    // A later line for the same setting wins over an earlier; each is checked when all are.
    std::map<std::string, const ConfigEntry*> last;
    for (const ConfigEntry& line : lines) {
        if (bCheckOverridden && last.count(line.m_strName) > 0) {
            const ConfigEntry& earlier = *last[line.m_strName];
            DaemonOptions scratch;
            for (const Setting& setting : Settings()) {
                if (setting.m_strName != line.m_strName)
                    continue;
                const std::string strProblem = setting.m_apply(earlier.m_strValue, scratch);
                if (!strProblem.empty())
                    mistakes.push_back("config file " + strPath + " line " + std::to_string(earlier.m_nLine) + ": " +
                                       line.m_strName + ": " + strProblem + " (overridden by line " +
                                       std::to_string(line.m_nLine) + ")");
            }
        }
        // The map points into lines, which must therefore stay as it is until the loop below is
        // done.
        last[line.m_strName] = &line;
    }
    // Applied in table order, not in the order of the lines. When loading stops at the first
    // mistake, that is the first in the table, which may stand further down in the file than
    // another.
    for (const Setting& setting : Settings()) {
        const auto it = last.find(setting.m_strName);
        if (it == last.end())
            continue;
        const std::string strSource = "config file " + strPath + " line " + std::to_string(it->second->m_nLine);
        if (!ApplyFrom(setting, it->second->m_strValue, SettingSource::ConfigFile, strSource, options, strError,
                       bCheckOverridden)) {
            mistakes.push_back(strError);
            if (!bCheckOverridden)
                return false;
        }
    }
    return mistakes.size() == nBefore;
}

// A value as a configuration line holds it: quoted when the reader would otherwise take part of it
// for a comment or a blank.
std::string ConfigValue(const std::string& strValue)
{
    // Quotes a value that has a "#" or a double quote in it, or a blank at either end: a#b is
    // written as "a#b" in quotes, while a path with a blank in its middle stays bare. An empty
    // value is not quoted.
    const bool bQuote = strValue.find_first_of("#\"") != std::string::npos ||
                        (!strValue.empty() && (WithoutBlanks(strValue).size() != strValue.size()));
    return bQuote ? "\"" + strValue + "\"" : strValue;
}

// All of the command line, environment and file; every mistake goes to mistakes.
std::optional<DaemonOptions> Load(const std::vector<std::string>& args, const EnvironmentLookup& environment,
                                  bool bCheckAll, std::vector<std::string>& mistakes, int& nExitStatus,
                                  DaemonOptions* pRead = nullptr)
{
    // Runs the sources in order of rank and gathers their mistakes. With bCheckAll it goes on
    // after a mistake, so that one run shows them together; without it the first one ends the run.
    // The options are returned only when there was no mistake, but pRead can receive them in
    // either case.
    std::string strError;
    std::optional<DaemonOptions> options = ParseDaemonOptions(args, strError);
    if (!options) {
        // The exit status follows the first mistake: a wrong command line gives the usage status,
        // and the test further down keeps it from being replaced by the configuration status.
        nExitStatus = kExitUsage;
        mistakes.push_back(strError);
        if (!bCheckAll)
            return std::nullopt;
        // What the other sources hold is still worth knowing.
        options.emplace();
    }
    // Help and version need no configuration, so a broken file or variable does not keep them from
    // being shown. Nothing is copied to pRead on this way out.
    if (options->m_bHelp || options->m_bVersion)
        return options;
    // Set in advance for whatever may go wrong below. It does not mean that something did: the
    // status counts only when there is a mistake.
    if (mistakes.empty())
        nExitStatus = kExitConfig;
    for (const Setting& setting : Settings()) {
        const std::string strVariable = EnvironmentName(setting.m_strName);
        // A null pointer means that the variable is not set. An empty one is set, and goes to the
        // row like any other value.
        const char* pszValue = environment(strVariable.c_str());
        if (pszValue && !ApplyFrom(setting, pszValue, SettingSource::Environment, "environment " + strVariable,
                                   *options, strError, bCheckAll)) {
            mistakes.push_back(strError);
            if (!bCheckAll)
                return std::nullopt;
        }
    }
    // The command line's --config wins over the variable. Unlike a setting's variable, an empty
    // VEXA_RELAYD_CONFIG counts as not given, and then no file is read.
    if (!options->m_strConfigFile) {
        if (const char* pszConfig = environment("VEXA_RELAYD_CONFIG"); pszConfig && *pszConfig)
            options->m_strConfigFile = pszConfig;
    }
    // The call does the work and adds its own mistakes; only a run that is to stop at the first
    // one returns here.
    if (options->m_strConfigFile && !ApplyConfigFile(*options->m_strConfigFile, *options, mistakes, bCheckAll) &&
        !bCheckAll)
        return std::nullopt;
    // Done after the three sources, since verbose may come from one and log-level from another.
    // Verbose wins whichever of them gave it, so a log-level of error is shown and used as debug.
    if (options->m_bVerbose)
        options->m_logLevel = LogLevel::Debug;
    // --print-config shows a cluster's settings as they stand; only a node that starts needs them whole.
    if (options->m_cluster.m_strServers && !options->m_bPrintConfig) {
        // The servers are stored by the row "cluster", and the entry in m_given follows at once,
        // so at() finds it.
        const SettingSource source = options->m_given.at("cluster").m_source;
        // Adds a mistake when a condition does not hold. These mistakes come from settings that do
        // not fit together, so if one of them is the first of the run, the exit status follows the
        // source that asked for the cluster: the same gap can be a wrong command line or a wrong
        // configuration.
        auto needs = [&](bool bGiven, const char* pszWhat) {
            if (bGiven)
                return true;
            mistakes.push_back(std::string("--cluster needs ") + pszWhat);
            if (mistakes.size() == 1)
                nExitStatus = ExitStatusFor(source);
            return false;
        };
        const DaemonOptions::Cluster& cluster = options->m_cluster;
        needs(cluster.m_strSecretFile.has_value(), "--cluster-secret-file");
        // Comparing the two has_value() results is true when both are given or both are missing,
        // and false for one alone. The user and password file below are tested in the same way.
        needs(cluster.m_strTlsCert.has_value() == cluster.m_strTlsKey.has_value(),
              "both --cluster-tls-cert and --cluster-tls-key, or neither");
        needs(cluster.m_strUser.has_value() == cluster.m_strPasswordFile.has_value(),
              "both --cluster-user and --cluster-password-file, or neither");
    }
    // Comes before the return for mistakes, so a caller that checks can still use what was read,
    // such as file names, to look further.
    if (pRead)
        *pRead = *options;
    if (!mistakes.empty())
        return std::nullopt;
    return options;
}

} // namespace

// Reads the command line alone: nothing from the environment or the file is in the result, and
// neither the verbose flag nor the cluster's needs have been worked in. Load does that on top of
// it.
std::optional<DaemonOptions> ParseDaemonOptions(const std::vector<std::string>& args, std::string& strError)
{
    DaemonOptions options;
    CDaemonCommandLine commandLine("vexa-relayd");
    if (!commandLine.Parse(args, options, strError))
        return std::nullopt;
    return options;
}

// Loads for a start, stopping at the first mistake, which goes to strError. Without a mistake
// strError is left as it was. Look at nExitStatus only when nothing is returned, as it may be
// changed on success too.
std::optional<DaemonOptions> LoadDaemonOptions(const std::vector<std::string>& args,
                                               const EnvironmentLookup& environment, std::string& strError,
                                               int& nExitStatus)
{
    std::vector<std::string> mistakes;
    std::optional<DaemonOptions> options = Load(args, environment, false, mistakes, nExitStatus);
    if (!mistakes.empty())
        strError = mistakes.front();
    return options;
}

// Checks everything and returns the mistakes in the order they were found; an empty list means
// there were none. read is filled even when there are some, except after --help or --version,
// where it stays as the caller left it. After a wrong command line it holds the other sources'
// values on top of the defaults.
std::vector<std::string> CheckDaemonOptions(const std::vector<std::string>& args, const EnvironmentLookup& environment,
                                            DaemonOptions& read, int& nExitStatus)
{
    std::vector<std::string> mistakes;
    Load(args, environment, true, mistakes, nExitStatus, &read);
    return mistakes;
}

// Supplies the table's names to the reader, so a line naming something else counts as an unknown
// setting. --config and the other options outside the table are unknown here as well.
std::vector<ConfigEntry> ParseConfigText(std::string_view strText, const std::string& strPath,
                                         std::vector<std::string>& mistakes)
{
    return ReadConfigEntries(
        strText, "config file " + strPath,
        [](const std::string& strName) {
            for (const Setting& setting : Settings()) {
                if (setting.m_strName == strName)
                    return true;
            }
            return false;
        },
        mistakes);
}

// Finds variables that carry the daemon's prefix but match no setting, such as
// VEXA_RELAYD_MAX_PEER for VEXA_RELAYD_MAX_PEERS, which would otherwise have no effect without a
// word. Only names are returned, not values. The two names tested in the loop are known although
// they are not settings.
std::vector<std::string> UnknownEnvironmentVariables(const char* const* ppszEnvironment)
{
    const std::string strPrefix = "VEXA_RELAYD_";
    std::vector<std::string> unknown;
    // The array ends with a null pointer, as environ does; a null array gives an empty result.
    for (const char* const* ppszEntry = ppszEnvironment; ppszEntry && *ppszEntry; ++ppszEntry) {
        const std::string_view entry(*ppszEntry);
        // An entry has the form NAME=value. Without an equals sign find gives npos, and the whole
        // entry is taken as the name.
        const std::string strName(entry.substr(0, entry.find('=')));
        if (strName.rfind(strPrefix, 0) != 0 || strName == "VEXA_RELAYD_CONFIG" || strName == "VEXA_RELAYD_OPTS")
            continue;
        bool bKnown = false;
        for (const Setting& setting : Settings())
            bKnown = bKnown || EnvironmentName(setting.m_strName) == strName;
        if (!bKnown)
            unknown.push_back(strName);
    }
    return unknown;
}

// Writes a line for each setting with its value and, behind a "#", its source. The port and the
// password can also come from the profile, which is not a source in m_given, so the caller passes
// what is in use and where it came from.
std::string PrintableConfig(const DaemonOptions& options, const std::string& strPort, const std::string& strPortSource,
                            const std::string& strPasswordSource)
{
    std::ostringstream out;
    for (const Setting& setting : Settings()) {
        std::string strValue = setting.m_show(options);
        std::string strSource = "factory";
        if (const auto it = options.m_given.find(setting.m_strName); it != options.m_given.end())
            strSource = it->second.m_strSource;
        // Used only when none of the three sources gave a port; a port given by one is shown with
        // that source.
        if (setting.m_strName == "port" && options.m_given.count("port") == 0) {
            strValue = strPort;
            strSource = strPortSource;
        }
        if (setting.m_strName == "password-file" && options.m_given.count("password-file") == 0) {
            // No file: the line says whose password is in use instead, never the password.
            strValue = strPasswordSource == "factory" ? "(not given: the factory password)"
                                                      : "(not given: the profile's password)";
            strSource = strPasswordSource;
        }
        // A value in parentheses tells that there is none (no admin endpoint, the built-in key):
        // the setting is named in a comment, so the output still reads back.
        const bool bNone = strValue.empty() || strValue.front() == '(';
        // A value that is there is written as name = value, quoted by ConfigValue where needed;
        // without one the line begins with "#".
        std::string strLine =
            bNone ? "# " + setting.m_strName + " =" : setting.m_strName + " = " + ConfigValue(strValue);
        // Pads to 40 characters so that the sources stand in a column: "max-peers = 32" has 14 and
        // gets 26 blanks. A longer line is left whole, as cutting it would spoil the value.
        if (strLine.size() < 40)
            strLine.resize(40, ' ');
        out << strLine << " # " << strSource;
        // The placeholder goes behind the source, still inside the comment, so the reader sees
        // what applies instead.
        if (bNone && !strValue.empty())
            out << ' ' << strValue;
        out << "\n";
    }
    out << "# configuration file: " << options.m_strConfigFile.value_or("(none)") << "\n";
    return out.str();
}

// Builds a command line only for its help text, with the program's name as the caller gives it;
// nothing is parsed.
std::string DaemonUsage(const std::string& strProgram)
{
    return CDaemonCommandLine(strProgram).Help();
}

// Compares what the settings show, so two spellings of one value, such as "yes" and "true" for a
// flag, are no change. For a setting that names a file only the path is compared: new content
// under the same path is not seen here. The names come back in table order.
std::vector<std::string> ChangedSettings(const DaemonOptions& before, const DaemonOptions& after)
{
    std::vector<std::string> changed;
    for (const Setting& setting : Settings()) {
        if (setting.m_show(before) != setting.m_show(after))
            changed.push_back(setting.m_strName);
    }
    return changed;
}

// A name that is not in the table gives an empty text, and so does an unset setting whose
// placeholder is empty; the result does not tell the two apart.
std::string ShownSetting(const DaemonOptions& options, const std::string& strName)
{
    for (const Setting& setting : Settings()) {
        if (setting.m_strName == strName)
            return setting.m_show(options);
    }
    return {};
}

// Turns a comma-separated list into the line-by-line text that CAccessList reads, and returns null
// with strError set on a mistake. The result is shared and const, so several holders can use one
// list without one changing it for the others.
std::shared_ptr<const CAccessList> ParseProxyProtocolFrom(const std::string& strText, std::string& strError)
{
    std::string strLines;
    std::string_view strRest = strText;
    while (true) {
        const size_t nComma = strRest.find(',');
        const std::string_view strEntry = strRest.substr(0, nComma);
        // Catches an empty text, two commas in a row and a comma at the end: after "A," the
        // remaining text is empty, and the next round reports it. Passing over such entries would
        // hide a slip in a list that decides whose source address is believed.
        if (strEntry.find_first_not_of(" \t") == std::string_view::npos) {
            strError = "an empty entry in: " + strText;
            return nullptr;
        }
        // Each entry alone first, so that the error names it rather than a line number.
        if (std::string strEntryError; !CAccessList::Parse(strEntry, strEntryError)) {
            strError = "not an address or range: " + std::string(strEntry);
            return nullptr;
        }
        // One entry to a line. Blanks around an entry are handed on as they are, both here and in
        // the single check above.
        strLines.append(strEntry).append("\n");
        // Without a further comma the entry just added was the last. The test has to come before
        // the removal below, where npos + 1 would wrap to 0 and the loop would never end.
        if (nComma == std::string_view::npos)
            break;
        strRest.remove_prefix(nComma + 1);
    }
    // The entries are parsed once more, together, to get one list; the lists made above were only
    // checks. A failure of the whole is still handled, with the parser's own message.
    std::optional<CAccessList> list = CAccessList::Parse(strLines, strError);
    if (!list)
        return nullptr;
    return std::make_shared<const CAccessList>(std::move(*list));
}
