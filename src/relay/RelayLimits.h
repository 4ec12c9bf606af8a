#pragma once
// The relay core's settings. The defaults are the relay's factory values.

#include "wire/Codec.h"

#include <cstdint>

struct RelayLimits {
    int m_nAdmissionTimeoutMs = 5000; // a connection must log in within this time of its greeting
    int m_nAcceptPauseMs = 10000;     // accepting pauses this long after each accept
    int m_nMaxPeers = 64;             // accepting resumes only while fewer peers are admitted
    uint32_t m_nMaxFrameBytes = kDefaultMaxFrameBytes; // the largest frame from an admitted peer
};
