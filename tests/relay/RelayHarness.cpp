/*
 * Builds packets for the tests and drives a relay core through fakes on a simulated clock. A
 * packet made here is encoded into a frame, decoded again under the link's current frame limit and
 * handed to the core; what the core sends gathers in the link's record and is decoded from there
 * for checking. The fakes, the log lines and the core belong to one fixture, and the timer fake's
 * clock also stamps the first send on a link. A connection has to arrive before a packet is
 * delivered on it, and the core is rebuilt whenever the fakes are replaced.
 */
#include "RelayHarness.h"

CPacket LoginPacket(const std::string& strName, int32_t nRole, const std::string& strPassword)
{
    CPacket packet;
    packet.m_nKind = PK_LOGIN;
    packet.m_strDigest = DigestHex(strPassword);
    packet.m_strName = strName;
    packet.m_nRole = nRole;
    return packet;
}

CPacket EventsPacket(const std::string& strServer)
{
    CPacket packet;
    packet.m_nKind = PK_EVENTS;
    PacketEvent event;
    event.dwE1 = 0x01020304;
    event.wE2 = 7;
    event.qwE6 = {1, 2, 3, 4, 5, 6, 7, 8};
    packet.m_events = {event, event};
    packet.m_strName = strServer;
    return packet;
}

CPacket ServerPacket(uint8_t nKind, const std::string& strServer)
{
    CPacket packet;
    packet.m_nKind = nKind;
    packet.m_strServer = strServer;
    packet.m_strInfo = "info";
    packet.m_block[3] = 0x5A;
    if (nKind == PK_SERVER_DATA) {
        packet.m_data = {9, 8, 7, 6};
        packet.m_nDataLen = 4;
        packet.m_dwFlag = 1;
        packet.m_strTail = "tail";
    }
    if (nKind == PK_SERVER_BUFFERS) {
        packet.m_buf1 = {1, 2, 3};
        packet.m_buf2 = {4};
        packet.m_dwHdr3 = 33;
    }
    return packet;
}

CPacket ControlPacket(std::vector<uint8_t> payload)
{
    CPacket packet;
    packet.m_nKind = PK_CONTROL;
    packet.m_data = std::move(payload);
    // The length is cut to 16 bits, so keep payloads below 65,536 bytes or the field no longer
    // agrees with the data.
    packet.m_wDataLen = static_cast<uint16_t>(packet.m_data.size());
    return packet;
}

std::vector<uint8_t> ControlPayloadBytes(uint16_t wKind, const std::string& strServer, const std::string& strViewer)
{
    // Bytes behind the two texts, so that a test comparing whole frames also notices a tail lost
    // on the way.
    static const uint8_t kPeersOwnPart[] = {0x11, 0x22, 0x33};
    return WriteControlPayload(0xDEADBEEF, wKind, strServer, strViewer, kPeersOwnPart);
}

// A null or undecodable frame marks the test as failed but does not stop it, so callers still get
// a packet, whose fields then mean nothing.
CPacket Decoded(const SharedFrame& frame)
{
    CPacket packet;
    EXPECT_TRUE(frame);
    if (frame) {
        EXPECT_TRUE(DecodeFrame(frame, packet));
    }
    return packet;
}

void CRelayTest::MakeCore(RelayLimits limits)
{
    // Assigning a fresh listener in Reset clears this pointer, so it is set again before each new
    // core. It stays good afterwards because m_timers is assigned to, never moved elsewhere.
    m_listener.m_pNow = &m_timers.m_nNow;
    m_pCore = std::make_unique<CRelayCore>(m_listener, m_timers, m_console, m_presence, m_connections, limits);
    m_pCore->SetCredentials(kTestPort, kTestPassword);
    m_pCore->SetActivityLog([this](const std::string& strLine) { m_log.push_back(strLine); });
}

void CRelayTest::Reset(RelayLimits limits)
{
    // The core goes first: it was built on these fakes, and its teardown must still meet the old
    // ones.
    m_pCore.reset();
    m_listener = CFakeListener{};
    m_timers = CFakeTimers{};
    m_console = CFakeConsole{};
    m_presence = CFakePresence{};
    m_log.clear();
    m_deadlines.clear();
    m_connections = CConnectionCounter();
    MakeCore(limits);
}

ConnectionKey CRelayTest::Connect(const std::string& strAddress)
{
    EXPECT_TRUE(m_listener.m_bAccepting) << "a connection arrived while accepting was paused";
    m_listener.m_strNextAddress = strAddress;
    m_pCore->OnAcceptReady();
    // The fake listener records the key even when it is told to fail, so there may be no link
    // behind it; the lookup below allows for that.
    const ConnectionKey nKey = m_listener.m_nLastKey;
    // A connection held back by per-source pacing has no greeting and no deadline yet.
    if (m_listener.m_links.contains(nKey) && !Link(nKey).m_sent.empty()) {
        m_deadlines[nKey] = m_pCore->AdmissionTimerOf(nKey);
        EXPECT_NE(m_deadlines[nKey], CRelayCore::kAcceptTimer);
        EXPECT_TRUE(m_timers.IsSet(m_deadlines[nKey])) << "greeted without a deadline";
    }
    return nKey;
}

// The address stays set in the listener, so a later plain Connect comes from it too.
ConnectionKey CRelayTest::ConnectFrom(const std::string& strRemote)
{
    m_listener.m_strNextRemote = strRemote;
    return Connect();
}

void CRelayTest::Arrive(const std::string& strRemote)
{
    m_listener.m_backlog.push_back(strRemote);
    AcceptBacklog();
}

void CRelayTest::AcceptBacklog()
{
    // Relies on the core taking one connection or pausing at each call; a core that did neither
    // would loop here forever.
    while (m_listener.m_bAccepting && !m_listener.m_backlog.empty())
        m_pCore->OnAcceptReady();
}

void CRelayTest::Advance(int64_t nMs)
{
    const int64_t nUntil = m_timers.m_nNow + nMs;
    // TakeDue moves the clock to each timer's own moment, so a timer set by a handler also fires
    // if it falls inside the span. From 0 with nMs 100, one due at 40 that is set again for 50
    // fires at 40 and at 90.
    while (const TimerId nId = m_timers.TakeDue(nUntil)) {
        m_pCore->OnTimer(nId);
        AcceptBacklog();
    }
    m_timers.m_nNow = nUntil;
}

void CRelayTest::Deliver(ConnectionKey nKey, const CPacket& packet)
{
    const SharedFrame frame = EncodeFrame(packet);
    ASSERT_TRUE(frame);
    DeliverFrame(nKey, frame);
}

void CRelayTest::DeliverFrame(ConnectionKey nKey, const SharedFrame& frame)
{
    const auto link = m_listener.m_links.find(nKey);
    CPacket packet;
    // The outcome of decoding is not checked: the core is called for an undecodable frame as well,
    // and has to cope with the packet as decoding left it.
    ReceivePacket(frame, packet,
                  link == m_listener.m_links.end() ? kLoginMaxFrameBytes : link->second->m_nMaxFrameBytes);
    m_pCore->OnMessage(nKey, frame, packet);
}

ConnectionKey CRelayTest::Admit(const std::string& strName, int32_t nRole, const std::string& strAddress)
{
    const ConnectionKey nKey = Connect(strAddress);
    Deliver(nKey, LoginPacket(strName, nRole));
    EXPECT_TRUE(InTable(nKey)) << strName << " was not admitted";
    if (m_timers.IsSet(CRelayCore::kAcceptTimer))
        Fire(CRelayCore::kAcceptTimer);
    Link(nKey).m_sent.clear();
    return nKey;
}

void CRelayTest::Join(ConnectionKey nViewer, const std::string& strServer, const std::string& strViewer)
{
    Deliver(nViewer, ControlPacket(ControlPayloadBytes(CTL_JOIN, strServer, strViewer)));
}

// Neither moves the clock nor takes the timer off the fake, unlike Advance; whether it stays set
// is up to the core.
void CRelayTest::Fire(TimerId nId)
{
    EXPECT_TRUE(m_timers.IsSet(nId)) << "timer " << nId << " fired without being set";
    m_pCore->OnTimer(nId);
}

std::vector<CPacket> CRelayTest::Sent(ConnectionKey nKey)
{
    std::vector<CPacket> packets;
    for (const SharedFrame& frame : Link(nKey).m_sent)
        packets.push_back(Decoded(frame));
    return packets;
}

std::vector<CPacket> CRelayTest::TakeSent(ConnectionKey nKey)
{
    std::vector<CPacket> packets = Sent(nKey);
    Link(nKey).m_sent.clear();
    return packets;
}

bool CRelayTest::Logged(const std::string& strPart) const
{
    return std::any_of(m_log.begin(), m_log.end(),
                       [&](const std::string& strLine) { return strLine.find(strPart) != std::string::npos; });
}
