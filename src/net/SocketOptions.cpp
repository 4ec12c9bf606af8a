/*
 * Applies TCP options to a peer's socket, treating a failure as something to report, not to stop
 * at. Each setter goes through SetIntSocketOption, which warns once per option name and returns
 * false; the callers combine these results.
 */
#include "net/SocketOptions.h"

#include "net/NetLog.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace {

// Warns the first time an option fails, and never again for that option.
void WarnOnce(const char* pszName, int nError)
{
    static std::mutex mutex;
    static std::set<std::string> warned;
    {
        // The lock covers only the set, so the warning is written without holding up other
        // threads.
        std::lock_guard lock(mutex);
        if (!warned.insert(pszName).second)
            return;
    }
    NetWarning(std::string("setsockopt ") + pszName + ": " + std::strerror(nError) +
               " (warned once; later connections go on without it)");
}

} // namespace

bool SetIntSocketOption(int nFd, int nLevel, int nOption, int nValue, const char* pszName)
{
    if (setsockopt(nFd, nLevel, nOption, &nValue, sizeof nValue) == 0)
        return true;
    WarnOnce(pszName, errno);
    return false;
}

bool SetNoDelay(int nFd)
{
    return SetIntSocketOption(nFd, IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
}

bool SetKeepAlive(int nFd, const NetLimits& limits)
{
    // Zero or less leaves the socket as it is and counts as success.
    if (limits.m_nKeepAliveIdleS <= 0)
        return true;
    // All four are tried, so that a failing one does not hide another.
    bool bOk = SetIntSocketOption(nFd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
    // With idle 60, interval 10 and count 3, a silent peer is given up after about 60 + 3 * 10 =
    // 90 s.
    bOk &= SetIntSocketOption(nFd, IPPROTO_TCP, TCP_KEEPIDLE, limits.m_nKeepAliveIdleS, "TCP_KEEPIDLE");
    bOk &= SetIntSocketOption(nFd, IPPROTO_TCP, TCP_KEEPINTVL, limits.m_nKeepAliveIntervalS, "TCP_KEEPINTVL");
    bOk &= SetIntSocketOption(nFd, IPPROTO_TCP, TCP_KEEPCNT, limits.m_nKeepAliveCount, "TCP_KEEPCNT");
    return bOk;
}

bool SetUserTimeout(int nFd, const NetLimits& limits)
{
    if (limits.m_nUserTimeoutMs <= 0)
        return true;
    return SetIntSocketOption(nFd, IPPROTO_TCP, TCP_USER_TIMEOUT, limits.m_nUserTimeoutMs, "TCP_USER_TIMEOUT");
}

bool SetUpPeerSocket(int nFd, const NetLimits& limits)
{
    bool bOk = SetNoDelay(nFd);
    // Unlike &&, &= still makes the call when an earlier option has failed.
    bOk &= SetKeepAlive(nFd, limits);
    bOk &= SetUserTimeout(nFd, limits);
    return bOk;
}
