#include "host/daemon/SignalWatcher.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <pthread.h>

namespace {

sigset_t WatchedSignals()
{
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGHUP);
    return termination;
}

} // namespace

// The signals are blocked and read from a signalfd instead of being handled: a handler runs on
// whichever thread the kernel picks, and under a sanitizer's runtime it may be held back until the
// thread's next intercepted call, which never comes while the event loop waits. Blocked, a signal
// stays pending for the process until the event loop reads it. The worker threads block them as
// well (StartQuietThread), so no thread takes one by its default action.
CSignalWatcher::CSignalWatcher()
{
    const sigset_t watched = WatchedSignals();
    if (pthread_sigmask(SIG_BLOCK, &watched, &m_previousMask) != 0)
        return;
    m_bBlocked = true;
    m_nFd = signalfd(-1, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_nFd < 0)
        return;
    m_pNotifier = std::make_unique<QSocketNotifier>(m_nFd, QSocketNotifier::Read);
    connect(m_pNotifier.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
}

CSignalWatcher::~CSignalWatcher()
{
    m_pNotifier.reset();
    if (m_nFd >= 0)
        close(m_nFd);
    // From here on these signals take their default action again, as before the watcher.
    if (m_bBlocked)
        pthread_sigmask(SIG_SETMASK, &m_previousMask, nullptr);
}

void CSignalWatcher::OnReadable()
{
    // SIGHUPs that came together are one reload: a storm of them reads the configuration once.
    signalfd_siginfo info{};
    bool bReload = false;
    while (read(m_nFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGHUP)
            bReload = true;
        else
            emit terminationRequested(static_cast<int>(info.ssi_signo));
    }
    if (bReload)
        emit reloadRequested();
}
