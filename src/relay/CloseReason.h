#pragma once
// Why the connection layer ended a connection: a cause to count and decide by, and detail text
// for the log. Counting reads only the cause, so a new way to end cannot fall into another's
// count because its text differs.

#include <cstdint>
#include <string>

enum class CloseCause : uint8_t {
    QueueOverLimit,       // the peer's unsent output past its limit
    IoTimeout,            // no progress while output waited or a frame was half in
    KeepaliveTimeout,     // the kernel gave up on the peer (keepalive probes or data never acknowledged)
    FrameTooLarge,        // a frame over the peer's frame limit
    PeerReset,            // the peer reset the connection or vanished under a write
    SocketError,          // detail: the system's text for the error
    FrameDeadline,        // a frame not complete in time; detail: its bytes and time so far
    IncompleteOverBudget, // incomplete frames of all peers over their budget; this one the largest
    TotalQueueOverLimit,  // the unsent output of all peers past its limit; this peer had the most
    LoginNotAnswered,     // the core never answered the peer's login; detail: the whole text
    Count
};

struct CloseReason {
    CloseCause m_cause = CloseCause::SocketError;
    std::string m_strDetail;

    // The line for the log: the cause's own words, with the detail where it has one.
    std::string Text() const
    {
        switch (m_cause) {
        case CloseCause::IoTimeout:
            return "I/O timeout";
        case CloseCause::QueueOverLimit:
            return "output queue over limit";
        case CloseCause::FrameTooLarge:
            return "frame over size limit";
        case CloseCause::FrameDeadline:
            return "frame not completed in time: " + m_strDetail;
        case CloseCause::TotalQueueOverLimit:
            return "output queues of all peers over limit: " + m_strDetail;
        case CloseCause::SocketError:
        case CloseCause::PeerReset:
        case CloseCause::KeepaliveTimeout:
        case CloseCause::IncompleteOverBudget:
        case CloseCause::LoginNotAnswered:
        case CloseCause::Count:
            break;
        }
        return m_strDetail;
    }
};
