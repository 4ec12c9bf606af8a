/*
 * Refills a time budget by a share of the time passed and tells whether any is left.
 */
#include "host/admin/BuildBudget.h"

#include <algorithm>

bool CBuildBudget::MayBuild(Clock::time_point now)
{
    if (m_bStarted && now > m_refilled) {
        const auto earned = std::chrono::duration_cast<Clock::duration>((now - m_refilled) * m_dShare);
        m_left = std::min(m_burst, m_left + earned);
    }
    if (!m_bStarted || now > m_refilled)
        m_refilled = now;
    m_bStarted = true;
    // Spend may leave it negative; builds then wait until that is earned back.
    return m_left > Clock::duration::zero();
}
