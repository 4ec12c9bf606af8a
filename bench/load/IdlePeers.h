#pragma once
// Many logged-in viewers that do nothing: each connects, logs in and waits for its server list
// (then it is admitted), and from then on only holds its connection. A few are in flight at a time,
// through one epoll of the generator's, so that thousands cost the generator one descriptor each
// and a frame reader that holds nothing between frames.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CIdlePeers {
public:
    CIdlePeers() = default;
    ~CIdlePeers();
    CIdlePeers(const CIdlePeers&) = delete;
    CIdlePeers& operator=(const CIdlePeers&) = delete;

    // Brings nCount viewers named idle0, idle1, ... in; false (with the reason) when one is refused
    // or closed, or when they are not all in within the time (TimedOut; those admitted by then
    // stay connected).
    bool Connect(uint16_t nPort, const std::string& strPassword, size_t nCount, std::chrono::milliseconds limit,
                 std::string& strError);
    size_t Count() const { return m_fds.size(); }
    bool TimedOut() const { return m_bTimedOut; }
    void Close();

private:
    std::vector<int> m_fds; // the admitted peers' connections
    bool m_bTimedOut = false;
};

// Raises this process's descriptor limit to at least nWanted where the hard limit allows (or, as
// root, raises the hard limit too); children started afterwards inherit it. The limit in force.
uint64_t RaiseDescriptorLimit(uint64_t nWanted);
