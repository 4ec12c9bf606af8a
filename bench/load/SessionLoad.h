#pragma once
// Many sessions at once: S servers named s0, s1, ..., each with K viewers of its own, every server
// sending one frame size at its pace (or flat out) to its own viewers only.

#include "FanOut.h"
#include "LoadOptions.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CSessionLoad {
public:
    // Connects every session's server and viewers and waits until every viewer is attached.
    bool Setup(uint16_t nPort, const std::string& strPassword, const SessionWorkload& workload, std::string& strError);
    void Start();
    // Per session, in order.
    std::vector<FanOutSnapshot> Snapshot() const;
    void Stop(int nDrainMs);
    // All sessions' checks added up.
    FanOutChecks Checks() const;
    size_t FrameBytes() const { return m_sessions.empty() ? 0 : m_sessions.front()->FrameBytes(); }
    size_t Sessions() const { return m_sessions.size(); }

private:
    std::vector<std::unique_ptr<CFanOut>> m_sessions;
};
