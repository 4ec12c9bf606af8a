#pragma once
// A listener on a free loopback port with I/O threads behind it, the links it accepted by key and
// their clients. Frames reported by OnMessage are kept per key unless a test installs its own hook.

#include "NetTestSupport.h"
#include "net/IoHub.h"
#include "net/ListenSocket.h"
#include "net/NetLimits.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

class NetFixture : public ::testing::Test {
public:
    // Two threads, so that connections of one test run on different threads.
    static constexpr int kIoThreads = 2;

    void SetUp() override
    {
        m_pHub = std::make_unique<CIoHub>(m_events, m_limits, kIoThreads);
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

    NetLimits m_limits;
    CRecordingEvents m_events;
    std::unique_ptr<CIoHub> m_pHub;
    std::unique_ptr<CListenSocket> m_pListener;
    std::map<ConnectionKey, std::unique_ptr<CPeerLink>> m_links;
    std::map<ConnectionKey, std::unique_ptr<CTestClient>> m_clients;
    std::map<ConnectionKey, std::vector<SharedFrame>> m_frames;
};
