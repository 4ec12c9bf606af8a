#pragma once
// The process's limit of open descriptors: every connection holds one.

#include <cstdint>
#include <string>

struct DescriptorLimit {
    uint64_t m_nSoft = 0; // in force now
    uint64_t m_nHard = 0;
    std::string m_strError; // why it could not be read or raised; empty when all went well
};

// Raises the soft limit to the hard one (a soft limit of 1024 is the usual default, far below what
// a relay with many peers needs) and says what is in force afterwards.
DescriptorLimit RaiseDescriptorLimit();

// Descriptors the relay holds besides its peers: standard streams, the listening socket, the event
// loop's own, the profile while it is rewritten, connections waiting for their login.
inline constexpr uint64_t kDescriptorsBesidesPeers = 32;
