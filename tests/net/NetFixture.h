#pragma once
// A listener on a free loopback port, the links it accepted by key and their clients. Frames
// reported by OnMessage are taken and kept per key unless a test installs its own hook.

#include "NetTestSupport.h"
#include "net/ListenSocket.h"
#include "net/NetLimits.h"
#include "net/TCPSocket.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

class NetFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        m_pListener = std::make_unique<CListenSocket>(m_events, m_limits);
        std::string strError;
        ASSERT_TRUE(m_pListener->Listen(0, strError)) << strError;
        m_events.m_onMessage = [this](ConnectionKey nKey) { TakeInto(nKey); };
    }

    // Connects a client and accepts its connection under nKey.
    CTCPSocket* Connect(ConnectionKey nKey)
    {
        m_clients[nKey] = std::make_unique<CTestClient>(m_pListener->Port());
        EXPECT_TRUE(m_clients[nKey]->IsConnected());
        std::unique_ptr<CPeerLink> pLink;
        EXPECT_TRUE(SpinUntil([&] { return (pLink = m_pListener->Accept(nKey)) != nullptr; }));
        auto* pSocket = static_cast<CTCPSocket*>(pLink.get());
        m_links[nKey] = std::move(pLink);
        return pSocket;
    }

    void TakeInto(ConnectionKey nKey)
    {
        if (auto it = m_links.find(nKey); it != m_links.end() && it->second)
            if (SharedFrame frame = it->second->TakeFrame())
                m_frames[nKey].push_back(frame);
    }

    CTestClient& Client(ConnectionKey nKey) { return *m_clients.at(nKey); }
    CTCPSocket* Link(ConnectionKey nKey) { return static_cast<CTCPSocket*>(m_links.at(nKey).get()); }
    bool WaitClosed(ConnectionKey nKey) { return SpinUntil([&] { return m_events.ClosedCount(nKey) > 0; }); }

    NetLimits m_limits;
    CRecordingEvents m_events;
    std::unique_ptr<CListenSocket> m_pListener;
    std::map<ConnectionKey, std::unique_ptr<CPeerLink>> m_links;
    std::map<ConnectionKey, std::unique_ptr<CTestClient>> m_clients;
    std::map<ConnectionKey, std::vector<SharedFrame>> m_frames;
};
