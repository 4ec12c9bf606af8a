/*
 * Passes each warning to the sink or standard error under one mutex.
 */
#include "net/NetLog.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_sinkMutex;
NetWarningSink g_sink;

} // namespace

void SetNetWarningSink(NetWarningSink sink)
{
    std::lock_guard lock(g_sinkMutex);
    g_sink = std::move(sink);
}

void NetWarning(const std::string& strText)
{
    std::lock_guard lock(g_sinkMutex);
    if (g_sink) {
        // Runs with the mutex held, so a sink must not call NetWarning itself.
        g_sink(strText);
        return;
    }
    std::fprintf(stderr, "%s\n", strText.c_str());
    std::fflush(stderr);
}
