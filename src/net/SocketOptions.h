#pragma once
// Socket options of accepted connections, each set in a small function of its own and checked.

#include "net/NetLimits.h"

// Sets an integer option. A failure is warned about once per option for the whole process, with
// errno's text: every connection would fail the same way, and one line says all there is to say.
bool SetIntSocketOption(int nFd, int nLevel, int nOption, int nValue, const char* pszName);

// Frames are written whole; waiting for more would only add latency to small control messages.
bool SetNoDelay(int nFd);
// TCP keepalive with the limits' idle time, interval and count (nothing when the idle time is 0).
bool SetKeepAlive(int nFd, const NetLimits& limits);
// TCP_USER_TIMEOUT: how long sent data may stay unacknowledged (nothing when it is 0).
bool SetUserTimeout(int nFd, const NetLimits& limits);

// Everything an accepted peer connection gets; false when any option failed (the connection still
// works, with the system's behaviour for that option).
bool SetUpPeerSocket(int nFd, const NetLimits& limits);
