/*
 * Post queues a function under the mutex and wakes the notifier when the queue was empty; Run then
 * takes the whole queue and calls it unlocked, so a function may call Post.
 */
#include "cluster/CorePoster.h"

CCorePoster::CCorePoster()
{
    m_pNotifier = std::make_unique<QSocketNotifier>(m_wake.Fd(), QSocketNotifier::Read);
    QObject::connect(m_pNotifier.get(), &QSocketNotifier::activated, m_pNotifier.get(), [this] { Run(); });
}

CCorePoster::~CCorePoster()
{
    *m_pAlive = false;
}

void CCorePoster::Post(std::function<void()> fn)
{
    bool bWasEmpty = false;
    {
        std::lock_guard lock(m_mutex);
        bWasEmpty = m_queue.empty();
        m_queue.push_back(std::move(fn));
    }
    if (bWasEmpty)
        m_wake.Signal();
}

void CCorePoster::Run()
{
    // Drained before the swap: the other way round, a Post in between could lose its wake-up.
    m_wake.Drain();
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(m_mutex);
        batch.swap(m_queue);
    }
    const std::shared_ptr<bool> pAlive = m_pAlive;
    for (std::function<void()>& fn : batch) {
        fn();
        if (!*pAlive)
            return; // destroyed by what it ran
    }
}
