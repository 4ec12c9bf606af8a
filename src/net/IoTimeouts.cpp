#include "net/IoTimeouts.h"

#include <algorithm>
#include <string>

bool CIoTimeouts::Runs(const ConnectionProgress& progress) const
{
    const bool bIoTimeout = m_nIoTimeoutMs > 0 && (progress.m_bOutputWaiting || progress.m_bInFrame);
    const bool bDeadline = m_nFrameDeadlineMs > 0 && progress.m_nFrameBytes > 0;
    return bIoTimeout || bDeadline;
}

CIoTimeouts::Clock::duration CIoTimeouts::FirstWait(const ConnectionProgress& progress) const
{
    using std::chrono::milliseconds;
    const bool bIoTimeout = m_nIoTimeoutMs > 0 && (progress.m_bOutputWaiting || progress.m_bInFrame);
    const bool bDeadline = m_nFrameDeadlineMs > 0 && progress.m_nFrameBytes > 0;
    if (bIoTimeout && bDeadline)
        return milliseconds(std::min(m_nIoTimeoutMs, m_nFrameDeadlineMs));
    return milliseconds(bIoTimeout ? m_nIoTimeoutMs : m_nFrameDeadlineMs);
}

std::optional<CloseReason> CIoTimeouts::Check(const ConnectionProgress& progress, Clock::time_point now,
                                              Clock::time_point& next) const
{
    using std::chrono::milliseconds;
    const Clock::duration timeout = milliseconds(m_nIoTimeoutMs);
    bool bExpired = false;
    auto check = [&](Clock::time_point lastProgress) {
        if (now - lastProgress >= timeout)
            bExpired = true;
        else
            next = std::min(next, lastProgress + timeout);
    };
    if (m_nIoTimeoutMs > 0) {
        if (progress.m_bOutputWaiting)
            check(progress.m_lastWrite);
        if (progress.m_bInFrame && progress.m_heldUntil)
            next = std::min(next, *progress.m_heldUntil);
        else if (progress.m_bInFrame)
            check(progress.m_lastRead);
    }
    if (bExpired)
        return CloseReason{CloseCause::IoTimeout, {}};

    // A frame in progress must be complete by its deadline, or still be arriving at the minimum
    // rate on average since its first byte; while it is, it is looked at again when that average
    // would fall below the rate. The time the connection was held back for the rate limits is
    // taken out, so a frame read slowly on purpose is not a slow sender; while held back, it is
    // looked at once it is read again.
    if (m_nFrameDeadlineMs <= 0 || progress.m_nFrameBytes == 0)
        return std::nullopt;
    if (progress.m_heldUntil) {
        next = std::min(next, *progress.m_heldUntil);
        return std::nullopt;
    }
    const milliseconds deadline(m_nFrameDeadlineMs);
    const Clock::time_point start = progress.m_frameStart + progress.m_heldInFrame;
    const auto elapsed = std::chrono::duration_cast<milliseconds>(now - start);
    if (elapsed < deadline) {
        next = std::min(next, start + deadline);
        return std::nullopt;
    }
    const uint64_t nRate = m_nMinFrameBytesPerS;
    // When the bytes so far would have been due at the minimum rate.
    const milliseconds earned(nRate == 0 ? 0 : static_cast<int64_t>(uint64_t{progress.m_nFrameBytes} * 1000 / nRate));
    if (earned <= elapsed)
        return CloseReason{CloseCause::FrameDeadline, std::to_string(progress.m_nFrameBytes) + " bytes in " +
                                                          std::to_string(elapsed.count()) + " ms"};
    next = std::min(next, start + earned);
    return std::nullopt;
}
