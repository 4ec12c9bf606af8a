// vexa-relay: the relay with its window and notification-area icon.

#include "host/ProfileLock.h"
#include "host/SignalWatcher.h"
#include "host/StartUp.h"
#include "host/desktop/VexaDlg.h"

#include <QApplication>
#include <QMessageBox>

#include <csignal>
#include <cstdio>
#include <pthread.h>

namespace {

// Another relay holds the profile (EX_TEMPFAIL), as the daemon says it.
constexpr int kExitProfileInUse = 75;

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    // The platform's own threads (the display connection's reader, say) start with the
    // application object and inherit this mask: none of them may take SIGTERM by its default
    // action while the watcher below waits for it on the event loop.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    QApplication app(argc, argv);
    // The window is often hidden; the program ends when the window ends, not when none is shown.
    app.setQuitOnLastWindowClosed(false);
    // SIGHUP keeps its default action: the window has nothing to read again.
    CSignalWatcher signalWatcher(false);

    ControllerSettings settings;
    settings.m_nFirstConnection = SeedConnectionCounter();
    settings.m_strProfilePath = ProfilePathForThisProgram(argc > 0 ? argv[0] : "vexa-relay");
    // Two relays on one profile would delete each other's presence records.
    CProfileLock lock;
    std::string strError;
    bool bInUse = false;
    if (!lock.Acquire(settings.m_strProfilePath, strError, bInUse)) {
        const std::string strText =
            bInUse ? "Another Vexa Relay is running with the profile " + settings.m_strProfilePath + " in this folder."
                   : strError;
        std::fprintf(stderr, "%s: %s\n", argc > 0 ? argv[0] : "vexa-relay", strText.c_str());
        QMessageBox::warning(nullptr, "Vexa Relay", QString::fromStdString(strText));
        return bInUse ? kExitProfileInUse : 1;
    }

    KeepFrameMemoryInHeap(RelayLimits{}.m_nMaxFrameBytes);
    CVexaDlg dlg(settings);
    dlg.Initialise();
    QObject::connect(&dlg, &QDialog::finished, &app, &QApplication::quit);
    // A stop asked by the system ends the relay as Quit does, without the field check (there is no
    // one to answer its message): the peers' connections and presence records go with it.
    QObject::connect(&signalWatcher, &CSignalWatcher::terminationRequested, &dlg,
                     [&dlg](int) { dlg.done(QDialog::Accepted); });
    dlg.show();
    return app.exec();
}
