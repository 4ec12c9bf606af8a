#pragma once
// Turns SIGTERM and SIGINT (and SIGHUP) into a Qt signal on the event loop's thread (a self-pipe watched by a
// QSocketNotifier), so the handler itself does nothing but write one byte.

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
    // SIGHUP: read the files that can change while running (the access lists) again.
    void reloadRequested();

private:
    void OnReadable();

    std::unique_ptr<QSocketNotifier> m_pNotifier;
};
