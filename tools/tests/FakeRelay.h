#pragma once
// A relay stand-in for the test peer's own tests: it listens on 127.0.0.1, takes one connection,
// greets it with a PK_WELCOME, then sends back every frame it receives, byte for byte. It closes
// the connection when the peer ends its sending side, or after a given number of frames.
// Every wait is bounded, so a test that goes wrong fails instead of hanging.

#include "wire/Packet.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

struct FakeRelayScript {
    uint64_t m_nConnection = 1;          // number in the greeting
    std::vector<uint8_t> m_afterWelcome; // raw bytes sent right after the greeting
    int m_nCloseAfterFrames = -1;        // close after echoing this many frames; -1 never
    bool m_bResetOnClose = false;        // close with a reset instead of an orderly end
};

class CFakeRelay {
public:
    explicit CFakeRelay(FakeRelayScript script = {});
    ~CFakeRelay();
    CFakeRelay(const CFakeRelay&) = delete;
    CFakeRelay& operator=(const CFakeRelay&) = delete;

    uint16_t Port() const { return m_nPort; }
    int FramesEchoed() const { return m_nFramesEchoed.load(); }

private:
    void Serve();

    FakeRelayScript m_script;
    int m_nListenFd = -1;
    uint16_t m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nFramesEchoed{0};
    std::thread m_thread;
};
