#pragma once
// The limits that keep one peer from holding up the others. The defaults are the relay's factory
// values.

#include "net/SourcePrefix.h"
#include "wire/Codec.h"

#include <cstddef>
#include <cstdint>

struct NetLimits {
    int m_nListenBacklog = 5; // connections the kernel holds for us while accepting is paused
    uint32_t m_nLoginMaxFrameBytes = kLoginMaxFrameBytes; // largest frame before the core raises it
    size_t m_nMaxQueueBytes = 128u * 1024 * 1024;         // unsent output per peer, frames shared or not
    int m_nIoTimeoutMs = 30000; // no progress this long while output waits or a frame is half in; 0: never
    int m_nIoThreads = 0;       // threads that own the connections; 0: one fewer than the CPUs, 1..16

    // A peer that vanishes without a FIN or RST (a NAT mapping dropped, a laptop asleep) sends
    // nothing and is sent nothing, so only the kernel can notice it. The system's keepalive
    // defaults wait two hours before the first probe; these find a dead peer in about a minute
    // (30 s idle, then 3 probes 10 s apart), for one empty segment per idle peer every 10 s.
    int m_nKeepAliveIdleS = 30;     // idle time before the first probe; 0: no keepalive
    int m_nKeepAliveIntervalS = 10; // between unanswered probes
    int m_nKeepAliveCount = 3;      // unanswered probes that end the connection
    // Data sent but never acknowledged for this long ends the connection, instead of the kernel's
    // retransmissions for about a quarter of an hour. The same minute as keepalive; 0: the system's.
    int m_nUserTimeoutMs = 60000;

    // A frame in progress holds its bytes until it completes, so it must make real progress: it
    // is ended when it is not complete FrameDeadlineMs after its first byte and its bytes so far
    // average less than MinFrameBytesPerS since then. 10 s takes any frame over any usable link;
    // 16 KiB/s (128 kbit/s) is slower than any link that carries screen data, and still brings
    // a 64 MiB frame in within 70 minutes. 0 as the deadline: never.
    int m_nFrameDeadlineMs = 10000;
    uint32_t m_nMinFrameBytesPerS = 16u * 1024;
    // The bytes of incomplete frames of all peers together. Past it the peer with the largest
    // incomplete frame is ended. Four full-size frames (64 MiB after login) may be in at once;
    // 64 peers trickling 64 MiB frames would otherwise hold 4 GiB.
    size_t m_nMaxIncompleteFrameBytes = 256u * 1024 * 1024;

    // What peers may send, in bytes a second; 0: no limit. A peer that has sent its share is not
    // read until it may send again, so TCP holds it back; nothing it sent is dropped. Each peer
    // has its own rate and burst (0: one second at the rate); the total is shared by all, equally
    // among those that want more than an equal share. The time a peer is held back counts for
    // neither the I/O timeout nor the frame deadline.
    uint64_t m_nPeerRateBytesPerS = 0;
    uint64_t m_nPeerBurstBytes = 0;
    uint64_t m_nTotalRateBytesPerS = 0;

    // Which addresses count as one source, for per-source pacing and the limit of connections
    // from one address.
    SourcePrefix m_sourcePrefix;
    // Nothing behind a login is read until the core has answered it (admitted or ended the
    // peer). The core answers at once, or within its own deadlines when the answer waits for
    // something; a login still unanswered after this long is a core that lost it, and the
    // connection is ended with a warning instead of waiting unread for good.
    int m_nLoginAnswerMs = 120000;
};
