#pragma once
// Turns SIGTERM and SIGINT (stop) and SIGHUP (reload) into Qt signals on the event loop's thread:
// they are blocked and read from a signalfd watched by a QSocketNotifier. Make it on the event
// loop's thread, before any other thread starts. SIGHUP's default action would end the process;
// a program without a reload leaves it to that.

#include <QObject>
#include <QSocketNotifier>

#include <csignal>
#include <memory>

class CSignalWatcher : public QObject {
    Q_OBJECT
public:
    explicit CSignalWatcher(bool bWatchReload = true);
    ~CSignalWatcher() override;

signals:
    void terminationRequested(int nSignal);
    void reloadRequested();

private:
    void OnReadable();

    int m_nFd = -1;
    bool m_bBlocked = false;
    sigset_t m_previousMask{};
    std::unique_ptr<QSocketNotifier> m_pNotifier;
};
