// vexa-relay: the relay with its window and notification-area icon.

#include "host/StartUp.h"
#include "host/desktop/VexaDlg.h"

#include <QApplication>

#include <csignal>

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    // The window is often hidden; the program ends when the window ends, not when none is shown.
    app.setQuitOnLastWindowClosed(false);
    KeepFrameMemoryInHeap(RelayLimits{}.m_nMaxFrameBytes);

    ControllerSettings settings;
    settings.m_nFirstConnection = SeedConnectionCounter();
    settings.m_strProfilePath = ProfilePathForThisProgram(argc > 0 ? argv[0] : "vexa-relay");
    CVexaDlg dlg(settings);
    dlg.Initialise();
    QObject::connect(&dlg, &QDialog::finished, &app, &QApplication::quit);
    dlg.show();
    return app.exec();
}
