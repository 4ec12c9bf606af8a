#pragma once
// Turns SIGTERM and SIGINT into a Qt signal on the event loop's thread (a self-pipe watched by a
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

private:
    void OnReadable();

    std::unique_ptr<QSocketNotifier> m_pNotifier;
};
