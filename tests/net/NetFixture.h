#pragma once
// A listener on a free loopback port with I/O threads behind it, the links it accepted by key and
// their clients. Frames reported by OnMessage are kept per key unless a test installs its own hook.

#include "NetTestSupport.h"
#include "net/IoHub.h"
#include "net/ListenSocket.h"
#include "net/NetClock.h"
#include "net/NetLimits.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>

class NetFixture : public ::testing::Test {
public:
    // Two threads, so that connections of one test run on different threads.
    static constexpr int kIoThreads = 2;

    void SetUp() override
    {
        m_pHub =
            std::make_unique<CIoHub>(m_events, m_limits, kIoThreads,
                                     m_bManualClock ? static_cast<const CNetClock&>(m_clock) : CNetClock::Steady());
        m_pListener = std::make_unique<CListenSocket>(m_events, *m_pHub);
        std::string strError;
        ASSERT_TRUE(m_pListener->Listen(0, strError)) << strError;
        m_events.m_onFrame = [this](ConnectionKey nKey, const SharedFrame& frame) { TakeInto(nKey, frame); };
        SetSettleStep([this] { m_pHub->Settle(); });
    }

    void TearDown() override
    {
        SetSettleStep(nullptr);
        m_links.clear(); // before the hub they go through
        // Whatever waits on the test's clock (a frame being finished) is over.
        if (m_pHub)
            m_pHub->Settle();
        m_clock.Advance(std::chrono::hours(1));
        m_pListener.reset();
        m_pHub.reset();
    }

    // Connects a client and accepts its connection under nKey.
    CIoLink* Connect(ConnectionKey nKey)
    {
        m_clients[nKey] = std::make_unique<CTestClient>(m_pListener->Port());
        EXPECT_TRUE(m_clients[nKey]->IsConnected());
        std::unique_ptr<CPeerLink> pLink;
        EXPECT_TRUE(SpinUntil([&] { return (pLink = m_pListener->Accept(nKey)) != nullptr; }));
        auto* pSocket = static_cast<CIoLink*>(pLink.get());
        m_links[nKey] = std::move(pLink);
        return pSocket;
    }

    // A client's receive buffer fixed at nBytes: the kernel's tuning would otherwise let it take
    // more of what is sent later, with no one reading, and a test of a peer that does not read
    // could not tell when the relay's writing has stopped for good.
    void FixReceiveBuffer(ConnectionKey nKey, int nBytes = 256 * 1024)
    {
        EXPECT_EQ(::setsockopt(Client(nKey).Fd(), SOL_SOCKET, SO_RCVBUF, &nBytes, sizeof nBytes), 0);
    }

    void TakeInto(ConnectionKey nKey, const SharedFrame& frame)
    {
        if (auto it = m_links.find(nKey); it != m_links.end() && it->second && frame)
            m_frames[nKey].push_back(frame);
    }

    CTestClient& Client(ConnectionKey nKey) { return *m_clients.at(nKey); }
    CIoLink* Link(ConnectionKey nKey) { return static_cast<CIoLink*>(m_links.at(nKey).get()); }
    bool WaitClosed(ConnectionKey nKey)
    {
        return SpinUntil([&] { return m_events.ClosedCount(nKey) > 0; });
    }

    // Moves the threads' time on, then lets them act on it.
    void Advance(std::chrono::milliseconds by)
    {
        m_clock.Advance(by);
        m_pHub->Settle();
    }

    NetLimits m_limits;
    // Set before SetUp: the I/O threads take their time from m_clock, which only the test moves.
    bool m_bManualClock = false;
    CManualClock m_clock;
    CRecordingEvents m_events;
    std::unique_ptr<CIoHub> m_pHub;
    std::unique_ptr<CListenSocket> m_pListener;
    std::map<ConnectionKey, std::unique_ptr<CPeerLink>> m_links;
    std::map<ConnectionKey, std::unique_ptr<CTestClient>> m_clients;
    std::map<ConnectionKey, std::vector<SharedFrame>> m_frames;
};
