#pragma once
// Fakes for the interfaces the relay core acts through, and a fixture that drives the core with
// them. Every fake records what the core did; nothing here touches sockets, files or clocks.

#include "relay/RelayCore.h"
#include "wire/ControlPayload.h"
#include "wire/Transfer.h"

#include "wire/Codec.h"
#include "wire/Digest.h"
#include "wire/Packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

// What a test can still see of a link after the core has destroyed it.
struct LinkState {
    ConnectionKey m_nKey = 0;
    std::string m_strAddress;
    std::string m_strRemote;
    std::string m_strEndpoint;
    std::vector<SharedFrame> m_sent;
    bool m_bEnded = false;
    bool m_bDestroyed = false;
    int64_t m_nFirstSentAt = -1; // on the fake clock
    const int64_t* m_pNow = nullptr;
    uint32_t m_nMaxFrameBytes = kLoginMaxFrameBytes; // what frames from the peer are decoded under
    bool m_bAdmitted = false;
    bool m_bReadingHeld = false;                            // by the core's HoldReading
    std::shared_ptr<std::vector<ConnectionKey>> m_pJournal; // every link's sends, in order
    const CPeerLink* m_pLink = nullptr;                     // while it exists
    DirectRoute m_route;                                    // the last one given
};

class CFakeLink : public CPeerLink {
public:
    explicit CFakeLink(std::shared_ptr<LinkState> pState) : m_pState(std::move(pState)) { m_pState->m_pLink = this; }
    ~CFakeLink() override
    {
        m_pState->m_bDestroyed = true;
        m_pState->m_pLink = nullptr;
    }

    void SendFrame(const SharedFrame& frame) override
    {
        EXPECT_FALSE(m_pState->m_bEnded) << "frame sent on an ended connection " << m_pState->m_nKey;
        if (m_pState->m_nFirstSentAt < 0 && m_pState->m_pNow)
            m_pState->m_nFirstSentAt = *m_pState->m_pNow;
        m_pState->m_sent.push_back(frame);
        m_pState->m_pJournal->push_back(m_pState->m_nKey);
    }
    void End() override { m_pState->m_bEnded = true; }
    std::string GetLocalAddress() const override { return m_pState->m_strAddress; }
    std::string GetRemoteAddress() const override { return m_pState->m_strRemote; }
    std::string GetRemoteEndpoint() const override { return m_pState->m_strEndpoint; }
    std::string GetSource() const override { return m_pState->m_strRemote; }
    void Admit(uint32_t nMaxFrameBytes) override
    {
        EXPECT_FALSE(m_pState->m_bAdmitted) << "connection " << m_pState->m_nKey << " admitted twice";
        m_pState->m_bAdmitted = true;
        m_pState->m_nMaxFrameBytes = nMaxFrameBytes;
    }

    void SetDirectRoute(const DirectRoute& route) override
    {
        EXPECT_FALSE(m_pState->m_bEnded) << "route given to an ended connection " << m_pState->m_nKey;
        m_pState->m_route = route;
    }

    void HoldReading(bool bHold) override
    {
        EXPECT_NE(m_pState->m_bReadingHeld, bHold) << "connection " << m_pState->m_nKey << " held or released twice";
        m_pState->m_bReadingHeld = bHold;
    }

private:
    std::shared_ptr<LinkState> m_pState;
};

class CFakeListener : public CListener {
public:
    void PauseAccepting() override { m_bAccepting = false; }
    void ResumeAccepting() override
    {
        m_bAccepting = true;
        ++m_nResumes;
    }
    std::unique_ptr<CPeerLink> Accept(ConnectionKey nKey) override
    {
        m_nLastKey = nKey;
        if (m_bFailNextAccept) {
            m_bFailNextAccept = false;
            return nullptr;
        }
        auto pState = std::make_shared<LinkState>();
        pState->m_nKey = nKey;
        pState->m_strAddress = m_strNextAddress;
        pState->m_strRemote = m_strNextRemote;
        if (!m_backlog.empty()) {
            pState->m_strRemote = m_backlog.front();
            m_backlog.pop_front();
        }
        pState->m_strEndpoint = m_strNextEndpoint;
        pState->m_pNow = m_pNow;
        pState->m_pJournal = m_pJournal;
        m_links[nKey] = pState;
        return std::make_unique<CFakeLink>(pState);
    }

    bool m_bAccepting = true;
    int m_nResumes = 0;
    bool m_bFailNextAccept = false;
    std::string m_strNextAddress = "127.0.0.1";
    std::string m_strNextRemote = "198.51.100.1";
    std::string m_strNextEndpoint;     // the peer's address and port, as the log shows it
    std::deque<std::string> m_backlog; // the peers' addresses of connections not yet accepted
    const int64_t* m_pNow = nullptr;
    ConnectionKey m_nLastKey = 0;
    std::map<ConnectionKey, std::shared_ptr<LinkState>> m_links;
    std::shared_ptr<std::vector<ConnectionKey>> m_pJournal = std::make_shared<std::vector<ConnectionKey>>();
};

// Timers on a fake clock: a timer is due its interval after it was set, and timers due at the
// same moment fire in the order they were set.
class CFakeTimers : public CTimers {
public:
    void SetTimer(TimerId nId, int nMilliseconds) override
    {
        m_running[nId] = nMilliseconds;
        m_due[nId] = {m_nNow + nMilliseconds, ++m_nSetCount};
    }
    void KillTimer(TimerId nId) override
    {
        m_running.erase(nId);
        m_due.erase(nId);
    }

    bool IsSet(TimerId nId) const { return m_running.contains(nId); }
    int Interval(TimerId nId) const { return m_running.at(nId); }
    // The next timer due at or before nUntil, taken off as it fires; 0 when none.
    TimerId TakeDue(int64_t nUntil)
    {
        auto next = std::min_element(m_due.begin(), m_due.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        if (next == m_due.end() || next->second.first > nUntil)
            return 0;
        const TimerId nId = next->first;
        m_nNow = std::max(m_nNow, next->second.first);
        KillTimer(nId);
        return nId;
    }

    std::map<TimerId, int> m_running;
    std::map<TimerId, std::pair<int64_t, uint64_t>> m_due;
    int64_t m_nNow = 0;
    uint64_t m_nSetCount = 0;
};

class CFakeConsole : public COperatorConsole {
public:
    bool ReadSettings(uint32_t&, std::string&) override { return false; }
    void ShowSettings(uint32_t nPort, const std::string& strPassword) override
    {
        ++m_nShowSettings;
        m_nShownPort = nPort;
        m_strShownPassword = strPassword;
    }
    void SetRunning(bool) override {}
    void ShowConsole(bool) override {}
    void AddServerName(const std::string& strName) override
    {
        m_lines.insert(std::upper_bound(m_lines.begin(), m_lines.end(), strName), strName);
    }
    bool RemoveServerName(const std::string& strName) override
    {
        auto line = std::find(m_lines.begin(), m_lines.end(), strName);
        if (line == m_lines.end())
            return false;
        m_lines.erase(line);
        return true;
    }
    void ClearServerNames() override
    {
        m_lines.clear();
        ++m_nClears;
    }

    std::vector<std::string> m_lines;
    int m_nShowSettings = 0;
    uint32_t m_nShownPort = 0;
    std::string m_strShownPassword;
    int m_nClears = 0;
};

class CFakePresence : public CPresenceRecords {
public:
    // Keyed as the profile keys them, so that the tests read like the file.
    void WritePresence(const std::string& strSection, PresenceRole role, const std::string& strName) override
    {
        m_sections[strSection][role == PresenceRole::Server ? "Server Name" : "Viewer Name"] = strName;
        m_written.push_back(strName);
    }
    void DeletePresence(const std::string& strSection) override
    {
        m_sections.erase(strSection);
        m_deleted.push_back(strSection);
    }

    std::map<std::string, std::map<std::string, std::string>> m_sections;
    std::vector<std::string> m_written;
    std::vector<std::string> m_deleted;
};

inline constexpr const char* kTestPassword = "wemb";
inline constexpr uint32_t kTestPort = 8370;
inline constexpr int kServer = 0;
inline constexpr int kViewer = 1;

CPacket LoginPacket(const std::string& strName, int32_t nRole, const std::string& strPassword = kTestPassword);
CPacket EventsPacket(const std::string& strServer);
CPacket ServerPacket(uint8_t nKind, const std::string& strServer);
CPacket ControlPacket(std::vector<uint8_t> payload);
// A control payload: 4 header bytes, the sub-kind, then the two texts with their lengths, then
// bytes the relay does not read.
std::vector<uint8_t> ControlPayloadBytes(uint16_t wKind, const std::string& strServer, const std::string& strViewer);
CPacket Decoded(const SharedFrame& frame);

class CRelayTest : public ::testing::Test {
protected:
    CRelayTest() { MakeCore({}); }

    void MakeCore(RelayLimits limits);
    // A new core with fresh fakes, for the next row of a table.
    void Reset(RelayLimits limits = {});

    // A connection arriving while the listener accepts; returns its key.
    ConnectionKey Connect(const std::string& strAddress = "127.0.0.1");
    void Deliver(ConnectionKey nKey, const CPacket& packet);
    // The frame as the connection's thread reports it: decoded under the frame limit the link was
    // last given (the login limit until the core admits the peer).
    void DeliverFrame(ConnectionKey nKey, const SharedFrame& frame);
    // Connects, logs in, lets accepting resume and forgets what the peer was sent so far.
    ConnectionKey Admit(const std::string& strName, int32_t nRole, const std::string& strAddress = "127.0.0.1");
    void Join(ConnectionKey nViewer, const std::string& strServer, const std::string& strViewer);
    void Fire(TimerId nId);
    ConnectionKey ConnectFrom(const std::string& strRemote);
    // A connection from the address reaches the backlog; the listener takes what it can.
    void Arrive(const std::string& strRemote);
    // The listener takes waiting connections while it accepts, as its notifier would report them.
    void AcceptBacklog();
    // Moves the fake clock on, firing every timer that falls due meanwhile, in order.
    void Advance(int64_t nMs);
    int64_t Now() const { return m_timers.m_nNow; }

    // The timer of the connection's admission deadline, as it was set at the greeting.
    TimerId Deadline(ConnectionKey nKey) const { return m_deadlines.at(nKey); }
    LinkState& Link(ConnectionKey nKey) { return *m_listener.m_links.at(nKey); }
    std::vector<CPacket> Sent(ConnectionKey nKey);
    std::vector<CPacket> TakeSent(ConnectionKey nKey);
    bool InTable(ConnectionKey nKey) const { return m_pCore->Peers().contains(nKey); }
    const PeerInfo& Peer(ConnectionKey nKey) const { return m_pCore->Peers().at(nKey); }
    bool Logged(const std::string& strPart) const;

    CFakeListener m_listener;
    CFakeTimers m_timers;
    CFakeConsole m_console;
    CFakePresence m_presence;
    CConnectionCounter m_connections;
    std::vector<std::string> m_log;
    std::map<ConnectionKey, TimerId> m_deadlines;
    std::unique_ptr<CRelayCore> m_pCore;
};
