#pragma once
// Tells systemd how the daemon is doing (sd_notify): ready once it listens, reloading, stopping,
// and, when the unit asks for it (WatchdogSec=), a keep-alive at half the watchdog interval from
// the event loop, so a loop that hangs gets the service restarted. Without systemd
// (no NOTIFY_SOCKET) every call does nothing. A status is made printable: it may carry names.

#include <QObject>
#include <QTimer>

#include <string>

class CSystemdNotifier : public QObject {
    Q_OBJECT
public:
    CSystemdNotifier();

    void Ready(const std::string& strStatus);
    void Reloading();
    void Stopping();
    void Status(const std::string& strStatus);

    // Half of WATCHDOG_USEC when the watchdog is on for this process, else 0.
    int KeepAliveIntervalMs() const { return m_nKeepAliveMs; }
    void SendKeepAlive();

private:
    void Notify(const std::string& strState);

    QTimer m_keepAlive;
    int m_nKeepAliveMs = 0;
};
