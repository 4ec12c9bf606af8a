#include "host/daemon/SystemdNotify.h"

#include "host/Printable.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>

CSystemdNotifier::CSystemdNotifier()
{
    uint64_t nWatchdogUs = 0;
    // > 0 only when WATCHDOG_USEC is set and WATCHDOG_PID, if set, is this process.
    if (sd_watchdog_enabled(0, &nWatchdogUs) > 0 && nWatchdogUs > 0) {
        // Twice per interval, as systemd advises, so one late wake-up is not a missed keep-alive.
        m_nKeepAliveMs = static_cast<int>(std::clamp<uint64_t>(nWatchdogUs / 2000, 1, INT32_MAX));
        connect(&m_keepAlive, &QTimer::timeout, this, &CSystemdNotifier::SendKeepAlive);
        m_keepAlive.start(m_nKeepAliveMs);
    }
}

void CSystemdNotifier::Ready(const std::string& strStatus)
{
    Notify("READY=1\nSTATUS=" + Printable(strStatus));
}

void CSystemdNotifier::Reloading()
{
    Notify("RELOADING=1");
}

void CSystemdNotifier::Stopping()
{
    Notify("STOPPING=1");
}

void CSystemdNotifier::Status(const std::string& strStatus)
{
    Notify("STATUS=" + Printable(strStatus));
}

void CSystemdNotifier::SendKeepAlive()
{
    Notify("WATCHDOG=1");
}

void CSystemdNotifier::Notify(const std::string& strState)
{
    // Its result only says whether systemd listens; nothing here depends on that.
    sd_notify(0, strState.c_str());
}
