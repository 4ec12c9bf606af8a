#pragma once
// Warnings of the net layer that the operator must see whatever the log level: descriptors running
// out, a socket option the system refused, incomplete frames over their budget. They go to
// standard error unless a sink is set.

#include <functional>
#include <string>

using NetWarningSink = std::function<void(const std::string&)>;

// Replaces where warnings go; an empty sink restores standard error. Not for use while sockets
// are active on other threads.
void SetNetWarningSink(NetWarningSink sink);
void NetWarning(const std::string& strText);
