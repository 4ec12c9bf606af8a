/*
 * Adds each delivered frame to the atomic counters and uses its running number to choose which
 * frames to check.
 */
#include "DeliveryCheck.h"

#include <cstring>

namespace {

constexpr uint64_t kCompareEvery = 16;
constexpr uint64_t kDecodeEvery = 512;

} // namespace

void CDeliveryCheck::Count(const SharedFrame& frame, CTestPeer& receiver, DeliveryCounters& counters) const
{
    // fetch_add returns the old value, so the first frame is number 0 and gets both checks.
    const uint64_t nFrame = counters.m_nFrames.fetch_add(1, std::memory_order_relaxed);
    counters.m_nBytes.fetch_add(frame->size(), std::memory_order_relaxed);
    if (nFrame % kCompareEvery == 0) {
        counters.m_nCompared.fetch_add(1, std::memory_order_relaxed);
        if (*frame != *m_pSent)
            counters.m_nBad.fetch_add(1, std::memory_order_relaxed);
    }
    // 512 is a multiple of 16, so a decoded frame was also compared and can add two to m_nBad.
    if (nFrame % kDecodeEvery == 0) {
        counters.m_nDecoded.fetch_add(1, std::memory_order_relaxed);
        const CPacket packet = receiver.DecodeFrame(frame);
        if (packet.m_nKind != PK_SERVER_DATA || packet.m_strServer != m_strServer || packet.m_data != m_data)
            counters.m_nBad.fetch_add(1, std::memory_order_relaxed);
    }
}
