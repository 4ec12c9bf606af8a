#pragma once
// The integrity check of delivered frames, on a sample: every 16th frame is compared byte for byte
// with the frame that was sent (cheap, at memory speed); every 512th is also decoded with the
// receiver's own cipher and its kind, server name and data compared with what was sent, which
// costs about as much as the relay's own decoding of it.

#include "testpeer/TestPeer.h"
#include "wire/Packet.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct DeliveryCounters {
    std::atomic<uint64_t> m_nFrames{0};
    std::atomic<uint64_t> m_nBytes{0};
    std::atomic<uint64_t> m_nCompared{0};
    std::atomic<uint64_t> m_nDecoded{0};
    std::atomic<uint64_t> m_nBad{0};
};

class CDeliveryCheck {
public:
    CDeliveryCheck() = default;
    CDeliveryCheck(SharedFrame pSent, std::string strServer, std::vector<uint8_t> data)
        : m_pSent(std::move(pSent)),
          m_strServer(std::move(strServer)),
          m_data(std::move(data))
    {
    }

    // Counts one delivered frame and checks it when it falls in the sample.
    void Count(const SharedFrame& frame, CTestPeer& receiver, DeliveryCounters& counters) const;

    const SharedFrame& Sent() const { return m_pSent; }

private:
    SharedFrame m_pSent;
    std::string m_strServer;
    std::vector<uint8_t> m_data;
};
