#include "host/daemon/SignalWatcher.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int nSignal)
{
    const int nSavedErrno = errno;
    const auto byte = static_cast<unsigned char>(nSignal);
    [[maybe_unused]] const auto nWritten = write(g_signalPipe[1], &byte, 1);
    errno = nSavedErrno;
}

} // namespace

CSignalWatcher::CSignalWatcher()
{
    if (pipe2(g_signalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return;
    m_pNotifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    connect(m_pNotifier.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });

    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

CSignalWatcher::~CSignalWatcher()
{
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    m_pNotifier.reset();
    for (int& fd : g_signalPipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

void CSignalWatcher::OnReadable()
{
    unsigned char byte = 0;
    while (read(g_signalPipe[0], &byte, 1) == 1) {
        if (byte == SIGHUP)
            emit reloadRequested();
        else
            emit terminationRequested(byte);
    }
}
