/*
 * Both public calls first refill the bucket for the time gone by; Take then spends a token, while
 * NextTurn only works out a time.
 */
#include "host/admin/RequestPacer.h"

#include <algorithm>

void CRequestPacer::Refill(Clock::time_point now)
{
    if (m_bStarted && now > m_refilled)
        m_dTokens =
            std::min(m_dBurst, m_dTokens + std::chrono::duration<double>(now - m_refilled).count() * m_dPerSecond);
    if (!m_bStarted || now > m_refilled)
        m_refilled = now;
    m_bStarted = true;
}

bool CRequestPacer::Take(Clock::time_point now)
{
    Refill(now);
    if (m_dTokens < 1)
        return false;
    m_dTokens -= 1;
    return true;
}

CRequestPacer::Clock::time_point CRequestPacer::NextTurn(Clock::time_point now)
{
    Refill(now);
    if (m_dTokens >= 1)
        return now;
    // Holding 0.25 at 2 tokens a second waits 0.375 s, rounded up so that the wait does not end
    // early.
    const std::chrono::duration<double> wait((1 - m_dTokens) / m_dPerSecond);
    return now + std::chrono::ceil<Clock::duration>(wait);
}
