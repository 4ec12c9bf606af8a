/*
 * Checks one-shot timers that are named by id and report to an events object from the Qt event
 * loop. A test sets timers, spins the loop until the recorder has what it waits for, and compares
 * the recorded ids in order. Where an extra firing would be wrong, it spins once more before
 * comparing.
 */
#include "net/EventTimers.h"
#include "NetTestSupport.h"

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

namespace {

class EventTimersTest : public ::testing::Test {
protected:
    // Declared before the timers, which are constructed with a reference to it and are destroyed
    // first.
    CRecordingEvents m_events;
    CEventTimers m_timers{m_events};
};

TEST_F(EventTimersTest, FiresOnceWithItsId)
{
    m_timers.SetTimer(2, 1);
    ASSERT_TRUE(SpinUntil([&] { return !m_events.m_timers.empty(); }));
    SpinPending();
    EXPECT_EQ(m_events.m_timers, std::vector<TimerId>{2});
    EXPECT_FALSE(m_timers.IsActive(2));
}

// Setting a running timer again replaces its interval: a 0 ms restart must not wait out the old one.
TEST_F(EventTimersTest, SettingARunningTimerRestartsItWithTheNewInterval)
{
    // Ten minutes: if the second call left this interval running, the wait below would not see the
    // timer.
    m_timers.SetTimer(1, 600000);
    m_timers.SetTimer(1, 0);
    ASSERT_TRUE(SpinUntil([&] { return !m_events.m_timers.empty(); }));
    SpinPending();
    EXPECT_EQ(m_events.m_timers, std::vector<TimerId>{1});
}

TEST_F(EventTimersTest, KilledTimerDoesNotFire)
{
    // Due well before timer 2, so had the kill failed, its id would be recorded first.
    m_timers.SetTimer(1, 1);
    m_timers.SetTimer(2, 30);
    m_timers.KillTimer(1);
    m_timers.KillTimer(77); // never set: nothing happens
    ASSERT_TRUE(SpinUntil([&] { return !m_events.m_timers.empty(); }));
    EXPECT_EQ(m_events.m_timers, std::vector<TimerId>{2});
}

TEST_F(EventTimersTest, ZeroIntervalFiresAfterTheEventsAlreadyWaiting)
{
    std::vector<std::string> order;
    QObject context;
    QMetaObject::invokeMethod(
        &context, [&] { order.push_back("waiting event"); }, Qt::QueuedConnection);
    m_events.m_onTimer = [&](TimerId) { order.push_back("timer"); };
    m_timers.SetTimer(1, 0);
    ASSERT_TRUE(SpinUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"waiting event", "timer"}));
}

// The core kills each timer as it handles it and often sets it again right there.
TEST_F(EventTimersTest, TimerSetAgainInsideItsOwnEventFiresAgain)
{
    m_events.m_onTimer = [&](TimerId nId) {
        // Kill comes before set; the other way round it would cancel the new timer. The size
        // already includes the current firing, so the timer is set again after the first and
        // second and stops at three.
        m_timers.KillTimer(nId);
        if (m_events.m_timers.size() < 3)
            m_timers.SetTimer(nId, 0);
    };
    m_timers.SetTimer(5, 0);
    ASSERT_TRUE(SpinUntil([&] { return m_events.m_timers.size() == 3; }));
    SpinPending();
    EXPECT_EQ(m_events.m_timers, (std::vector<TimerId>{5, 5, 5}));
}

} // namespace
