#pragma once
// Runs functions handed in from any thread on the thread that made it (the core's, with a Qt event
// loop), in the order they were handed in. Its queue is a mutex and an eventfd, not Qt's posted
// events, as the I/O threads reach the core: ThreadSanitizer sees that order, so a race it reports
// is one. What is still queued when it is destroyed is dropped, and a function may destroy it.

#include "net/IoQueue.h"

#include <QSocketNotifier>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class CCorePoster {
public:
    CCorePoster();
    ~CCorePoster();
    CCorePoster(const CCorePoster&) = delete;
    CCorePoster& operator=(const CCorePoster&) = delete;

    void Post(std::function<void()> fn);

private:
    void Run();

    CWakeFd m_wake;
    std::unique_ptr<QSocketNotifier> m_pNotifier;
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
};
