#pragma once
// The limits that keep one peer from holding up the others. The defaults are the relay's factory
// values.

#include "wire/Codec.h"

#include <cstddef>
#include <cstdint>

struct NetLimits {
    int m_nListenBacklog = 5; // connections the kernel holds for us while accepting is paused
    uint32_t m_nLoginMaxFrameBytes = kLoginMaxFrameBytes; // largest frame before the core raises it
    size_t m_nMaxQueueBytes = 128u * 1024 * 1024;          // unsent output per peer, frames shared or not
    int m_nIoTimeoutMs = 30000; // no progress this long while output waits or a frame is half in; 0: never
};
