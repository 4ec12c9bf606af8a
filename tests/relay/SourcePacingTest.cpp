// Per-source accept pacing: one address's pause and admission deadline hold back only further
// connections from that address. Connections from one address must behave exactly as they do
// with global pacing; every other address is not held up by them.

#include "RelayHarness.h"

#include <sstream>

namespace {

// Two different sources as the core sees them: the fake link reports its remote address as its
// source.
constexpr const char* kHome = "203.0.113.5";
constexpr const char* kOther = "192.0.2.66";

// Takes the limits by value and changes only the pacing, so bounds a test has already set are
// kept.
RelayLimits Pacing(AcceptPacing pacing, RelayLimits limits = {})
{
    limits.m_acceptPacing = pacing;
    return limits;
}

} // namespace

// Plays a timed list of arrivals against a fresh core and records what became of each, so that the
// same list can be run under both pacing modes and the results compared whole. Play moves the
// clock and Perform acts for a peer once it has been greeted.
class CSourcePacingTest : public CRelayTest {
protected:
    // What a connection does once it is greeted.
    enum class Act { LogIn, LogInThenLeave, Silent, WrongPassword, CloseBeforeLogin };
    struct Arrival {
        int64_t nAtMs;
        Act act;
        int32_t nRole = kViewer;
        const char* pszFrom = kHome;
    };
    // Times are on the fake clock, and -1 means never greeted. bAdmitted is noted right after the
    // peer has acted and stays true if it leaves later; bEnded tells that the core ended the link,
    // not that the peer closed it.
    struct Outcome {
        int64_t nGreetedAt = -1;
        bool bAdmitted = false;
        bool bEnded = false;
        bool operator==(const Outcome&) const = default;
    };

    // Plays the arrivals on the fake clock, 100 ms at a time for nForMs, and tells what became of
    // each connection (in arrival order, which is also accept order).
    std::vector<Outcome> Play(const RelayLimits& limits, const std::vector<Arrival>& arrivals, int64_t nForMs = 40000)
    {
        Reset(limits);
        std::vector<Outcome> outcomes(arrivals.size());
        std::map<size_t, int64_t> leaving; // arrival index, when it closes
        size_t nArrived = 0;
        for (int64_t nNow = 0; nNow <= nForMs; nNow += 100) {
            // Needs the list sorted by arrival time, since it stops at the first one still to
            // come.
            while (nArrived < arrivals.size() && arrivals[nArrived].nAtMs <= nNow)
                Arrive(arrivals[nArrived++].pszFrom);
            size_t nIndex = 0;
            // The records are walked in key order, which must match the arrival order for i to
            // pick the right row. Accepting inside the loop adds records while it runs; a std::map
            // keeps its iterators valid through that, and a newly added higher key is visited in
            // the same pass.
            for (auto& [nKey, pState] : m_listener.m_links) {
                const size_t i = nIndex++;
                Outcome& outcome = outcomes[i];
                if (pState->m_nFirstSentAt >= 0 && outcome.nGreetedAt < 0) {
                    // Taken from the link's own stamp, not from nNow, because a greeting sent by a
                    // timer can fall between two steps. Once set, it also keeps Perform from
                    // running twice for one connection.
                    outcome.nGreetedAt = pState->m_nFirstSentAt;
                    outcome.bAdmitted = Perform(nKey, i, arrivals[i], leaving);
                }
                if (auto leave = leaving.find(i); leave != leaving.end() && leave->second <= nNow) {
                    leaving.erase(leave);
                    // A link the core has ended itself is not reported as closed a second time.
                    if (!pState->m_bEnded)
                        m_pCore->OnClosed(nKey, nullptr);
                    AcceptBacklog();
                }
            }
            Advance(100);
        }
        // Read in a second pass at the very end, because a link can be ended long after its peer
        // has acted.
        size_t nIndex = 0;
        for (auto& [nKey, pState] : m_listener.m_links)
            outcomes[nIndex++].bEnded = pState->m_bEnded;
        return outcomes;
    }

    // Whether the connection was admitted.
    bool Perform(ConnectionKey nKey, size_t nIndex, const Arrival& arrival, std::map<size_t, int64_t>& leaving)
    {
        const std::string strName = "p" + std::to_string(nIndex);
        switch (arrival.act) {
        case Act::LogIn:
        case Act::LogInThenLeave:
            Deliver(nKey, LoginPacket(strName, arrival.nRole));
            // The leaving time is only noted here; Play reports the close at the first step that
            // reaches it, so the peer stays for two seconds.
            if (arrival.act == Act::LogInThenLeave)
                leaving[nIndex] = Now() + 2000;
            break;
        case Act::WrongPassword:
            Deliver(nKey, LoginPacket(strName, arrival.nRole, "guess"));
            break;
        case Act::CloseBeforeLogin:
            leaving[nIndex] = Now() + 1000;
            break;
        case Act::Silent:
            break;
        }
        const bool bAdmitted = InTable(nKey);
        // What the peer just did may have opened accepting again, and connections waiting in the
        // backlog must then be taken at this moment, not a step later.
        AcceptBacklog();
        return bAdmitted;
    }

    // Used for failure messages, where a list of outcomes would otherwise be hard to read.
    static std::string Describe(const std::vector<Outcome>& outcomes)
    {
        std::ostringstream out;
        for (const Outcome& outcome : outcomes)
            out << "[greeted " << outcome.nGreetedAt << (outcome.bAdmitted ? ", admitted" : "")
                << (outcome.bEnded ? ", ended" : "") << "] ";
        return out.str();
    }
};

TEST_F(CSourcePacingTest, OneAddressIsPacedExactlyAsWithGlobalPacing)
{
    struct Row {
        const char* pszFault;
        std::vector<Arrival> arrivals;
        int nMaxPeers = 64;
    };
    // With the pause of ten seconds that the held-connection test measures, the first row's
    // greetings fall at 0, 10,000 and 20,000, and the connection arriving at 25,000 waits until
    // 30,000. The last row allows one peer in the table, so later connections also depend on the
    // first one leaving.
    const Row rows[] = {
        {"each accept's pause not kept",
         {{0, Act::LogIn, kServer}, {0, Act::LogIn}, {0, Act::LogIn}, {25000, Act::LogIn}}},
        {"a deadline that passes does not end the pause early",
         {{0, Act::Silent}, {0, Act::Silent}, {0, Act::LogIn, kServer}}},
        {"a wrong guess does not wait out its deadline",
         {{0, Act::WrongPassword}, {0, Act::LogIn, kServer}, {0, Act::WrongPassword}, {0, Act::LogIn}}},
        {"a departure does not end the pause early",
         {{0, Act::LogInThenLeave}, {0, Act::LogIn, kServer}, {1000, Act::LogInThenLeave}, {1000, Act::LogIn}}},
        {"a close before login does not end the pause early",
         {{0, Act::CloseBeforeLogin}, {0, Act::LogIn}, {3000, Act::CloseBeforeLogin}}},
        {"a full table does not hold the next one back",
         {{0, Act::LogInThenLeave, kServer}, {0, Act::LogIn}, {0, Act::LogIn}, {0, Act::LogIn}},
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        RelayLimits limits;
        limits.m_nMaxPeers = row.nMaxPeers;
        // The global run is the reference. Both runs start from a reset core and clock and differ
        // in the pacing alone.
        const auto global = Play(Pacing(AcceptPacing::Global, limits), row.arrivals);
        const auto perSource = Play(Pacing(AcceptPacing::PerSource, limits), row.arrivals);
        EXPECT_EQ(perSource, global) << "global:     " << Describe(global) << "\nper source: " << Describe(perSource);
        // Two runs in which nobody was greeted would also compare equal, so the first connection
        // must have been greeted.
        EXPECT_GE(global.front().nGreetedAt, 0);
    }
}

TEST_F(CSourcePacingTest, AnotherAddressIsNotHeldUp)
{
    struct Row {
        const char* pszFault;
        Act attacker;
    };
    const Row rows[] = {
        {"a silent connection holds up another address", Act::Silent},
        {"a wrong guess holds up another address", Act::WrongPassword},
        {"an admitted peer's pause holds up another address", Act::LogIn},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pszFault);
        // Index 0 acts as the row says, index 1 comes from the same address and index 2 from
        // another one, a second later.
        const std::vector<Arrival> arrivals = {
            {0, row.attacker, kViewer, kOther}, {0, Act::Silent, kViewer, kOther}, {1000, Act::LogIn, kServer, kHome}};
        const auto global = Play(Pacing(AcceptPacing::Global), arrivals, 12000);
        const auto perSource = Play(Pacing(AcceptPacing::PerSource), arrivals, 12000);
        // Checks that the row still shows a difference: under global pacing the third connection
        // is greeted late or not within the twelve seconds played.
        EXPECT_TRUE(global[2].nGreetedAt < 0 || global[2].nGreetedAt > 1000) << "global pacing changed";
        // The connection arrived at 1,000, so this value means it did not wait at all.
        EXPECT_EQ(perSource[2].nGreetedAt, 1000) << Describe(perSource);
        // The other address is still paced as before.
        EXPECT_EQ(perSource[1].nGreetedAt, global[1].nGreetedAt) << Describe(perSource);
    }
}

// An attacker keeps idle connections open from one address; a viewer from another address comes
// every 5 s, logs in and leaves. With global pacing every idle connection holds accepting shut
// for its admission deadline.
TEST_F(CSourcePacingTest, IdleConnectionsOfOneAddressDoNotStarveAnother)
{
    for (int nIdle : {1, 5}) {
        SCOPED_TRACE("idle connections at a time: " + std::to_string(nIdle));
        for (AcceptPacing pacing : {AcceptPacing::Global, AcceptPacing::PerSource}) {
            Reset(Pacing(pacing));
            std::vector<ConnectionKey> viewers;
            std::vector<int64_t> arrivals;
            size_t nAttackerArrivals = 0;
            for (int64_t nNow = 0; nNow < 60000; nNow += 100) {
                // Viewers come at 2,500, 7,500 and so on up to 57,500, which makes the twelve
                // expected below.
                if (nNow % 5000 == 2500) {
                    arrivals.push_back(nNow);
                    Arrive(kHome);
                }
                // The attacker replaces every connection the relay ends.
                size_t nOpen = 0;
                // Connections still in the backlog count as open; without them the idle address
                // would add new ones at every step while accepting is paused.
                for (const std::string& strFrom : m_listener.m_backlog)
                    nOpen += strFrom == kOther;
                for (auto& [nKey, pState] : m_listener.m_links)
                    nOpen += pState->m_strRemote == kOther && !pState->m_bEnded;
                for (; nOpen < static_cast<size_t>(nIdle); ++nOpen, ++nAttackerArrivals)
                    Arrive(kOther);
                for (auto& [nKey, pState] : m_listener.m_links) {
                    // A close reported by the test does not mark the record as ended, so the list
                    // of viewers already served is what keeps one from logging in twice.
                    if (pState->m_strRemote == kHome && !pState->m_sent.empty() && !pState->m_bEnded &&
                        std::find(viewers.begin(), viewers.end(), nKey) == viewers.end()) {
                        viewers.push_back(nKey);
                        Deliver(nKey, LoginPacket("v" + std::to_string(viewers.size()), kViewer));
                        EXPECT_TRUE(InTable(nKey));
                        m_pCore->OnClosed(nKey, nullptr);
                        AcceptBacklog();
                    }
                }
                Advance(100);
            }
            // The backlog is first in, first out, so the records of one address pair up with its
            // arrivals in order. Connections never accepted have no entry here, and one accepted
            // but never greeted gives a negative wait, which the per-source check below refuses.
            std::vector<int64_t> waits;
            size_t i = 0;
            for (auto& [nKey, pState] : m_listener.m_links) {
                if (pState->m_strRemote == kHome)
                    waits.push_back(pState->m_nFirstSentAt - arrivals[i++]);
            }
            if (pacing == AcceptPacing::PerSource) {
                EXPECT_EQ(viewers.size(), 12u);
                for (int64_t nWait : waits)
                    EXPECT_EQ(nWait, 0);
            } else {
                // What the per-source mode is for: here every viewer waits out an idle connection.
                EXPECT_TRUE(viewers.size() < 12u || *std::min_element(waits.begin(), waits.end()) >= 2000)
                    << "global pacing no longer starves: the comparison is moot";
            }
            // Shows that the idle address really took part; without it the waits would prove
            // nothing.
            EXPECT_GT(nAttackerArrivals, 0u);
        }
    }
}

TEST_F(CSourcePacingTest, WaitingConnectionsAreBoundedPerAddressAndInTotal)
{
    RelayLimits limits = Pacing(AcceptPacing::PerSource);
    // Greeted and held connections count together against both bounds, which are kept small so
    // that a handful of connections reaches them.
    limits.m_nMaxPendingPerSource = 3;
    limits.m_nMaxPending = 5;
    Reset(limits);

    // One greeted and two held from one address; the fourth is ended untold.
    std::vector<ConnectionKey> keys;
    for (int i = 0; i < 4; ++i)
        keys.push_back(ConnectFrom(kOther));
    // Of the four, the first is greeted and the next two are held behind it, which makes the three
    // allowed.
    EXPECT_EQ(m_pCore->PendingCount(), 1u);
    EXPECT_EQ(m_pCore->HeldCount(), 2u);
    EXPECT_TRUE(Link(keys[3]).m_bEnded);
    EXPECT_TRUE(Link(keys[3]).m_sent.empty()) << "a connection past the bound was greeted";
    EXPECT_TRUE(Logged("3 connections from that address are waiting already"));
    EXPECT_TRUE(m_listener.m_bAccepting) << "one address's bound closed accepting for everyone";

    // Other addresses fill the total. A newcomer from a quiet address takes the place of the
    // newest connection of the address with the most waiting, which is ended untold; once no
    // address has more than one waiting, accepting pauses until one of them is done.
    const ConnectionKey nA = ConnectFrom("198.51.100.10");
    // Three from the crowded address and one from each of two others make five, the total bound.
    ConnectFrom("198.51.100.11");
    EXPECT_TRUE(m_listener.m_bAccepting) << "the address with three waiting keeps everyone else out";
    // Each newcomer costs the crowded address its newest connection: keys[2] goes first, then
    // keys[1]. The total stays at five while that address falls from three waiting to one.
    for (const auto& [pszNewcomer, nShed] :
         {std::pair{"198.51.100.12", keys[2]}, std::pair{"198.51.100.13", keys[1]}}) {
        SCOPED_TRACE(pszNewcomer);
        const ConnectionKey nNewcomer = ConnectFrom(pszNewcomer);
        EXPECT_FALSE(Link(nNewcomer).m_sent.empty()) << "the newcomer was not greeted";
        EXPECT_TRUE(Link(nShed).m_bEnded) << "the crowded address's newest did not give way";
        EXPECT_TRUE(Link(nShed).m_sent.empty());
        EXPECT_EQ(m_pCore->PendingCount() + m_pCore->HeldCount(), 5u);
    }
    EXPECT_TRUE(Logged("to make room for a newcomer"));
    EXPECT_FALSE(Link(keys[0]).m_bEnded) << "an address gave up its last waiting connection";
    // Five addresses now have one connection waiting each, so there is nobody left to give way and
    // accepting has to pause.
    EXPECT_FALSE(m_listener.m_bAccepting);
    // The login takes this peer out of the waiting ones, leaving four and so one free place. The
    // next connection fills it, and accepting pauses again.
    Deliver(nA, LoginPacket("A", kServer));
    EXPECT_TRUE(m_listener.m_bAccepting);
    EXPECT_FALSE(Link(ConnectFrom("198.51.100.14")).m_sent.empty());
    EXPECT_FALSE(m_listener.m_bAccepting);
}

// Sixty-four addresses hold eight silent connections each and open another whenever one is
// ended; the pool of waiting connections (128) is theirs. Newcomers from other addresses, one
// every 1.5 s, must be greeted as they arrive: before, the full pool shut accepting for everyone
// until an attacker's deadline passed.
TEST_F(CSourcePacingTest, AnAttackerHoldingThePoolDoesNotKeepNewcomersOut)
{
    Reset(Pacing(AcceptPacing::PerSource));
    // Numbers the crowding addresses from 1 to 64, in a different range from the newcomers', so
    // that the two are told apart by prefix at the end.
    const auto attacker = [](int i) { return "203.0.113." + std::to_string(i + 1); };
    std::vector<int64_t> arrivals;
    size_t nMostWaiting = 0;
    for (int64_t nNow = 0; nNow < 30000; nNow += 100) {
        // Each attacker keeps its eight in, whatever the relay ends.
        std::map<std::string, size_t> open;
        for (const std::string& strFrom : m_listener.m_backlog)
            ++open[strFrom];
        for (auto& [nKey, pState] : m_listener.m_links)
            open[pState->m_strRemote] += !pState->m_bEnded;
        for (int i = 0; i < 64; ++i) {
            // Tops the address up from what it has now, backlog included. Together they want 64
            // times 8, or 512 places, in a pool of 128.
            for (size_t n = open[attacker(i)]; n < 8; ++n)
                m_listener.m_backlog.push_back(attacker(i));
        }
        // Newcomers come at 700, 2,200, 3,700 and so on, twenty in all, each from an address that
        // ends in its own number.
        if (nNow % 1500 == 700) {
            arrivals.push_back(nNow);
            // Goes straight into the backlog, behind what the crowding addresses have just added,
            // so the newcomer does not gain by being first in line.
            m_listener.m_backlog.push_back("192.0.2." + std::to_string(arrivals.size()));
        }
        AcceptBacklog();
        // Measured right after accepting and before timers can end a connection, which is when the
        // pool is at its fullest.
        nMostWaiting = std::max(nMostWaiting, m_pCore->PendingCount() + m_pCore->HeldCount());
        Advance(100);
    }
    // Starts at -1 so that a newcomer who was never greeted stands out from one who waited 0 ms.
    std::vector<int64_t> waits(arrivals.size(), -1);
    for (auto& [nKey, pState] : m_listener.m_links) {
        if (pState->m_strRemote.starts_with("192.0.2.") && pState->m_nFirstSentAt >= 0) {
            // The prefix is eight characters long, and what follows is the newcomer's number,
            // counted from one. Number 3 gives index 2, the arrival at 3,700.
            const size_t i = std::stoul(pState->m_strRemote.substr(8)) - 1;
            waits[i] = pState->m_nFirstSentAt - arrivals[i];
        }
    }
    EXPECT_EQ(waits, std::vector<int64_t>(arrivals.size(), 0))
        << "ms each newcomer waited for its greeting (-1: never)";
    EXPECT_LE(nMostWaiting, 128u) << "the pool holds more than its bound";
}

TEST_F(CSourcePacingTest, HeldConnectionIsGreetedWhenItsAddressPauseIsOver)
{
    Reset(Pacing(AcceptPacing::PerSource));
    const ConnectionKey nFirst = ConnectFrom(kOther);
    const ConnectionKey nHeld = ConnectFrom(kOther);
    Deliver(nFirst, LoginPacket("S", kServer)); // admitted: only the pause holds the next one
    EXPECT_TRUE(Link(nHeld).m_sent.empty());
    // Zero stands for no timer here: the deadline must not run before the peer has had its
    // greeting.
    EXPECT_EQ(m_pCore->AdmissionTimerOf(nHeld), 0u) << "a held connection's deadline runs before its greeting";

    // A login sent before the greeting is read after it, as bytes in the backlog would be.
    Deliver(nHeld, LoginPacket("early", kViewer));
    EXPECT_FALSE(InTable(nHeld)) << "admitted before its greeting";

    // Stops 100 ms short of ten seconds and then goes the rest of the way, which pins the pause
    // from both sides.
    Advance(9900);
    EXPECT_TRUE(Link(nHeld).m_sent.empty());
    Advance(100);
    // Nothing more was delivered after the early login, so being admitted shows that the core kept
    // it and read it once the greeting was out.
    ASSERT_TRUE(InTable(nHeld));
    const auto sent = Sent(nHeld);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].m_nKind, PK_WELCOME);
    EXPECT_EQ(sent[1].m_nKind, PK_SERVER_LIST);
    EXPECT_EQ(sent[1].m_names, std::vector<std::string>{"S"});
}

TEST_F(CSourcePacingTest, HeldConnectionSendingMoreThanALoginIsEnded)
{
    Reset(Pacing(AcceptPacing::PerSource));
    // Takes the greeting of this address, so that the next connection is held.
    ConnectFrom(kOther);
    const ConnectionKey nHeld = ConnectFrom(kOther);
    // The long name makes the frame larger than 40,000 bytes, far more than a login needs.
    const SharedFrame frame = EncodeFrame(ServerPacket(PK_SERVER_TEXT, std::string(40000, 's')));
    // Leaves open whether one frame or two together go past the bound, and stops once the link is
    // ended so that nothing is delivered on it afterwards.
    for (int i = 0; i < 2 && !Link(nHeld).m_bEnded; ++i) {
        DeliverFrame(nHeld, frame);
    }
    EXPECT_TRUE(Link(nHeld).m_bEnded);
    EXPECT_TRUE(Link(nHeld).m_sent.empty());
    EXPECT_EQ(m_pCore->HeldCount(), 0u);
    EXPECT_TRUE(Logged("more than a login sent before its greeting"));
}

TEST_F(CSourcePacingTest, HeldConnectionThatClosesIsForgotten)
{
    Reset(Pacing(AcceptPacing::PerSource));
    const ConnectionKey nFirst = ConnectFrom(kOther);
    const ConnectionKey nGone = ConnectFrom(kOther);
    const ConnectionKey nNext = ConnectFrom(kOther);
    // Closes the middle one of three, so the queue has to close up around it: the held count falls
    // from two to one.
    m_pCore->OnClosed(nGone, nullptr);
    EXPECT_TRUE(Link(nGone).m_bDestroyed);
    EXPECT_EQ(m_pCore->HeldCount(), 1u);
    Deliver(nFirst, LoginPacket("S", kServer));
    Advance(10000);
    EXPECT_TRUE(Link(nGone).m_sent.empty());
    // One pause has passed, which is enough for one greeting. If the closed connection still had
    // its turn, nNext would have to wait for another.
    EXPECT_FALSE(Link(nNext).m_sent.empty()) << "the closed one kept its place in the queue";
}

TEST_F(CSourcePacingTest, FullTableHoldsEveryAddressUntilADeparture)
{
    RelayLimits limits = Pacing(AcceptPacing::PerSource);
    limits.m_nMaxPeers = 1;
    Reset(limits);
    const ConnectionKey nPeer = ConnectFrom(kOther);
    // Comes from another address, so it is greeted beside the first and both can still log in; the
    // limit applies at the login.
    const ConnectionKey nWaiting = ConnectFrom(kHome);
    Deliver(nPeer, LoginPacket("S", kServer));
    Deliver(nWaiting, LoginPacket("T", kServer));
    EXPECT_FALSE(InTable(nWaiting)) << "the table holds more than its limit";
    EXPECT_FALSE(m_listener.m_bAccepting);
    // Accepting is closed, so this connection stays in the backlog, and the held count below shows
    // that thirty seconds of timers do not bring it in.
    Arrive(kHome);
    Advance(30000);
    EXPECT_EQ(m_pCore->HeldCount(), 0u) << "accepted with the table full";

    m_pCore->OnClosed(nPeer, nullptr);
    AcceptBacklog();
    // Moves no time but fires timers that are due now and then takes the backlog, so a departure
    // that reopens accepting through a timer with no wait is covered too.
    Advance(0);
    // The two early connections and the one from the backlog, whose key is the last the listener
    // was given.
    EXPECT_EQ(m_listener.m_links.size(), 3u);
    EXPECT_FALSE(Link(m_listener.m_nLastKey).m_sent.empty()) << "not greeted after the departure";
}

TEST_F(CSourcePacingTest, FailedAcceptIsTriedAgainShortly)
{
    Reset(Pacing(AcceptPacing::PerSource));
    // The fake clears this flag as it fails, so exactly one accept goes wrong.
    m_listener.m_bFailNextAccept = true;
    m_pCore->OnAcceptReady();
    EXPECT_FALSE(m_listener.m_bAccepting) << "a failed accept would be tried again at once, and again";
    // The wait of 100 ms lies between the failure and the next try; when the timer fires,
    // accepting opens again.
    EXPECT_EQ(m_timers.Interval(CRelayCore::kAcceptTimer), 100);
    Advance(100);
    EXPECT_TRUE(m_listener.m_bAccepting);
}

TEST_F(CSourcePacingTest, StopEndsHeldConnectionsAndLeavesNoTimers)
{
    Reset(Pacing(AcceptPacing::PerSource));
    const ConnectionKey nFirst = ConnectFrom(kOther);
    const ConnectionKey nHeld = ConnectFrom(kOther);
    // With this one the core is stopped holding a greeted and a held connection of one address and
    // a greeted one of another.
    ConnectFrom(kHome);
    m_pCore->Stop();
    EXPECT_TRUE(Link(nFirst).m_bEnded);
    EXPECT_TRUE(Link(nHeld).m_bEnded);
    EXPECT_TRUE(Link(nHeld).m_bDestroyed);
    EXPECT_EQ(m_pCore->HeldCount(), 0u);
    // A timer left running would still fire into the core after it had stopped.
    EXPECT_TRUE(m_timers.m_running.empty());

    // Served afresh: the first connection from an address is greeted at once.
    m_listener.m_bAccepting = true;
    // The clock has not moved since this address was last paced, so a greeting at once shows that
    // stopping also dropped its pause.
    EXPECT_FALSE(Link(ConnectFrom(kOther)).m_sent.empty());
}

TEST_F(CSourcePacingTest, AddressesThatAreDoneLeaveNothingBehind)
{
    RelayLimits limits = Pacing(AcceptPacing::PerSource);
    Reset(limits);
    for (int i = 0; i < 3000; ++i) {
        // The last two parts come from dividing i by 250 and from the remainder, so no address
        // repeats; 2,999 gives 11 and 249.
        const ConnectionKey nKey = ConnectFrom("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
        // The connections take turns at three fates: closed before login, refused for a wrong
        // password, or left silent. Each way of ending has to clear what the core keeps for the
        // address.
        if (i % 3 == 0)
            m_pCore->OnClosed(nKey, nullptr);
        else if (i % 3 == 1)
            Deliver(nKey, LoginPacket("g" + std::to_string(i), kViewer, "guess"));
        Advance(20);
    }
    // Gives the latest connections time to run out their deadlines and pauses before the core is
    // checked for leftovers.
    Advance(20000);
    EXPECT_TRUE(m_timers.m_running.empty()) << "an address's pause or deadline outlived it";
    EXPECT_EQ(m_pCore->PendingCount() + m_pCore->HeldCount(), 0u);
    EXPECT_TRUE(m_listener.m_bAccepting);
}
