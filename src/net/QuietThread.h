#pragma once
// Threads that leave the process's signals to the thread that made them: the signals an operator
// or a service manager sends (SIGTERM, SIGINT, ...) are blocked in the new thread from its first
// instruction on, so their handlers always run on the event loop's thread, which watches for
// them, and never interrupt a worker (where a sanitizer's runtime may hold them back until a
// blocking wait that never ends).

#include <csignal>
#include <pthread.h>
#include <thread>
#include <utility>

template <typename Fn> std::thread StartQuietThread(Fn fn)
{
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int nSignal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE})
        sigaddset(&blocked, nSignal);
    sigset_t previous;
    // The new thread inherits the mask in force when it is made.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    std::thread thread(std::move(fn));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}
