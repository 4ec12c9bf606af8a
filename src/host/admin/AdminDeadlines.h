#pragma once
// When each admin client must be done: its request head within a short time, the whole exchange
// (the answer taken too) within a longer one. A probe or a scraper sends its few hundred bytes at
// once; a client that trickles them holds a place without asking anything. Also which client gives
// way when every place is taken: the oldest whose request is still unfinished, which has had the
// most time to finish it. Pure bookkeeping on times the caller gives, so a test holds the clock.

#include <chrono>
#include <map>
#include <optional>
#include <vector>

class CAdminDeadlines {
public:
    using Clock = std::chrono::steady_clock;

    CAdminDeadlines(Clock::duration headTime, Clock::duration exchangeTime)
        : m_headTime(headTime),
          m_exchangeTime(exchangeTime)
    {
    }

    void Add(int nClient, Clock::time_point now);
    // Its request is complete (or answered without one): only the exchange's deadline is left.
    void HeadDone(int nClient);
    void Remove(int nClient);

    struct Late {
        std::vector<int> m_head;     // request not complete in time: owed an answer that says so
        std::vector<int> m_exchange; // past the whole exchange's time: to be closed
    };
    // The clients past a deadline at now; a head that is late is reported once (it counts as done).
    Late TakeLate(Clock::time_point now);
    // The earliest deadline still ahead, for a timer.
    std::optional<Clock::time_point> NextDue() const;
    // It has sent part of its request.
    void Spoke(int nClient);
    // The client to give way to a newcomer: the oldest whose request is not complete, of those that
    // have sent part of one first. One that has said nothing yet may only just have come: a probe
    // connects, then sends its request at once, and must not be pushed out in between by clients
    // that trickle theirs.
    std::optional<int> ToGiveWay() const;

private:
    struct Entry {
        Clock::time_point m_accepted;
        bool m_bHeadDone = false;
        bool m_bSpoke = false;
    };
    Clock::duration m_headTime;
    Clock::duration m_exchangeTime;
    std::map<int, Entry> m_entries; // a handful: scanned whole
};
