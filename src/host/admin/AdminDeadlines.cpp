/*
 * Holds one entry per client with its accept time, from which both deadlines are counted; the
 * flags decide which deadline applies and who gives way. TakeLate only reports: a client past the
 * exchange time is listed again on each call until Remove is called.
 */
#include "host/admin/AdminDeadlines.h"

void CAdminDeadlines::Add(int nClient, Clock::time_point now)
{
    // Overwrites an entry left under the same number, so a reused number starts afresh.
    m_entries[nClient] = Entry{now, false};
}

void CAdminDeadlines::HeadDone(int nClient)
{
    if (const auto found = m_entries.find(nClient); found != m_entries.end())
        found->second.m_bHeadDone = true;
}

void CAdminDeadlines::Remove(int nClient)
{
    m_entries.erase(nClient);
}

CAdminDeadlines::Late CAdminDeadlines::TakeLate(Clock::time_point now)
{
    Late late;
    for (auto& [nClient, entry] : m_entries) {
        if (now >= entry.m_accepted + m_exchangeTime) {
            late.m_exchange.push_back(nClient);
        } else if (!entry.m_bHeadDone && now >= entry.m_accepted + m_headTime) {
            // Marking it done also moves NextDue on to the exchange deadline; otherwise the head
            // deadline, already past, would stay the next due.
            entry.m_bHeadDone = true;
            late.m_head.push_back(nClient);
        }
    }
    return late;
}

std::optional<CAdminDeadlines::Clock::time_point> CAdminDeadlines::NextDue() const
{
    std::optional<Clock::time_point> next;
    for (const auto& [nClient, entry] : m_entries) {
        const Clock::time_point due = entry.m_accepted + (entry.m_bHeadDone ? m_exchangeTime : m_headTime);
        if (!next || due < *next)
            next = due;
    }
    return next;
}

void CAdminDeadlines::Spoke(int nClient)
{
    if (const auto found = m_entries.find(nClient); found != m_entries.end())
        found->second.m_bSpoke = true;
}

std::optional<int> CAdminDeadlines::ToGiveWay() const
{
    std::optional<int> oldest;
    const auto before = [this](const Entry& entry, int nOther) {
        const Entry& other = m_entries.at(nOther);
        // Having spoken outweighs age: a client that sent something goes before an older silent
        // one.
        if (entry.m_bSpoke != other.m_bSpoke)
            return entry.m_bSpoke;
        return entry.m_accepted < other.m_accepted;
    };
    for (const auto& [nClient, entry] : m_entries) {
        if (!entry.m_bHeadDone && (!oldest || before(entry, *oldest)))
            oldest = nClient;
    }
    return oldest;
}
