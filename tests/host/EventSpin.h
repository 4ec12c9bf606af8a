#pragma once
// Running the event loop from a test: until a condition holds or a deadline passes, never longer.
// Peers that would block on the relay run on a thread of their own meanwhile.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <utility>

// Spins until bDone() is true; false when nTimeoutMs passed first. A 5 ms tick wakes the loop, so
// conditions that other threads make true are seen without an event of their own.
inline bool SpinUntil(const std::function<bool()>& bDone, int nTimeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    QTimer tick;
    tick.start(5);
    while (!bDone()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// Runs fn on a thread of its own while the event loop spins; its result, or nothing when it did
// not finish in time (the thread is then waited for when the future is destroyed, and fn's own
// bounded waits end it).
template <typename Fn> auto RunWhileSpinning(Fn fn, int nTimeoutMs) -> std::optional<decltype(fn())>
{
    auto result = std::async(std::launch::async, std::move(fn));
    const bool bDone =
        SpinUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, nTimeoutMs);
    if (!bDone) {
        // Keep serving the relay until the thread gives up by itself.
        SpinUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000);
        return std::nullopt;
    }
    return result.get();
}
