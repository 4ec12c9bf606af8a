#pragma once
// Turns SIGTERM and SIGINT (stop) and SIGHUP (reload) into Qt signals on the event loop's thread
// (a self-pipe watched by a QSocketNotifier), so the handler itself does nothing but write one
// byte. SIGHUP's default action would end the process.

#include <QObject>
#include <QSocketNotifier>

#include <memory>

class CSignalWatcher : public QObject {
    Q_OBJECT
public:
    CSignalWatcher();
    ~CSignalWatcher() override;

signals:
    void terminationRequested(int nSignal);
    void reloadRequested();

private:
    void OnReadable();

    std::unique_ptr<QSocketNotifier> m_pNotifier;
};
