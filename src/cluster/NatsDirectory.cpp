/*
 * Keeps one node's claims on names in a NATS JetStream key-value bucket, where create-if-absent
 * and revision-checked writes decide who holds a name. A claim enters as a ticket, is written on
 * the work thread, and is answered to the core once the watch has caught up with its revision or
 * its deadline passes. The watch thread feeds bucket changes to the lease book, whose output
 * Dispatch turns into core events, purges and reconciliations. Upkeep, heartbeat and sweep threads
 * share this state under one mutex, which is released around store requests. Start must succeed
 * before claims are admitted, and Leave gives the names back.
 */
#include "cluster/NatsDirectory.h"

#include "cluster/ClusterKeys.h"
#include "cluster/CorePoster.h"
#include "cluster/LeaseBook.h"

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// Key-value deletes and purges are ordinary stream messages carrying this header. Its mere
// presence marks a key as gone here; the header's value is not looked at.
constexpr const char* kOperationHeader = "KV-Operation";

// Wall time, not steady time, because the value goes into the heartbeat and has to differ between
// two runs of a node, which a clock counting from boot would not promise.
uint64_t WallMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string StatusText(natsStatus status)
{
    natsStatus lastStatus = NATS_OK;
    // libnats keeps its last error per thread, so this must run on the thread whose call failed
    // and before another libnats call there. The detail is added only when it belongs to the same
    // status; a leftover from an earlier failure would mislead.
    const char* pszLast = nats_GetLastError(&lastStatus);
    std::string strText = natsStatus_GetText(status);
    if (pszLast != nullptr && *pszLast != '\0' && lastStatus == status)
        strText += std::string(" (") + pszLast + ")";
    return strText;
}

// A name for a log line: names run to 64 KiB; the first bytes say which one it was.
std::string LogName(const std::string& strName)
{
    constexpr size_t kShown = 64;
    if (strName.size() <= kShown)
        return strName;
    // A name of 70 bytes gives its first 64 and then "...(70 bytes)". The cut counts bytes, so it
    // can fall inside a multi-byte character.
    return strName.substr(0, kShown) + "...(" + std::to_string(strName.size()) + " bytes)";
}

// What the leader of the bucket's stream holds for a key now.
struct LastRecord {
    // Three outcomes matter to callers: not read (nothing is known, so no decision may rest on
    // it), read but not present (the key is free), and read and present. A removed key still has
    // the revision of its marker, while a key with no message at all leaves the revision at 0.
    bool m_bRead = false;    // the read was answered
    bool m_bPresent = false; // a value, not a delete or purge marker
    uint64_t m_nRevision = 0;
    std::string m_strValue;
};

} // namespace

const char* NatsStateName(NatsState state)
{
    switch (state) {
    case NatsState::Connecting:
        return "connecting";
    case NatsState::Connected:
        return "connected";
    case NatsState::Reconnecting:
        return "reconnecting";
    case NatsState::Closed:
        return "closed";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, the compiler
    // can still warn when a new state is added.
    return "closed";
}

// Everything the threads and libnats's callbacks share. The lock discipline: methods that touch
// tickets, grants, queues or the book run with the mutex held, and methods that ask the store run
// without it, so a slow NATS cannot block the core in Claim or Release.
struct CNatsDirectory::State {
    struct Ticket {
        // On the directory's clock, which may be handed in, while m_start is on the real steady
        // clock: deadlines follow the given clock, latency figures measure real time.
        int64_t m_nDeadlineMs = 0;
        std::chrono::steady_clock::time_point m_start;
    };
    // A granted claim whose answer waits for the watch to reach its revision.
    struct HeldGrant {
        uint64_t m_nTicket = 0;
        std::string m_strKey;
    };
    struct Grant {
        std::string m_strName;
        int32_t m_nRole = 0;
        uint64_t m_nOrder = 0;      // as answered to the core; identifies the claim
        uint64_t m_nRevision = 0;   // the record's revision now (another after a re-assertion)
        uint64_t m_nGeneration = 0; // the watch's when the record was written
    };

    // The parameter is moved from in the first initializer, so the book is built from the settings
    // member. That works because settings is declared before book, and members are initialized in
    // order of declaration.
    State(ClusterSettings settingsIn, CClusterDirectoryEvents& eventsIn, const CClusterClock* pClockIn)
        : settings(std::move(settingsIn)),
          events(eventsIn),
          pClock(pClockIn ? pClockIn : &steadyClock),
          book(settings.m_strNodeName, settings.m_nLeaseMs)
    {
        strStream = "KV_" + settings.m_strBucket;
        // The layout the NATS key-value store uses: bucket B is the stream KV_B, and key K is the
        // subject $KV.B.K. The purges and the watch work on the stream directly and so need these
        // names themselves.
        strSubjectPrefix = "$KV." + settings.m_strBucket + ".";
        strHeartbeatKey = RecordKey(RecordClass::Node, settings.m_strNodeName);
        strLinkAddress = settings.m_strLinkAddress;
    }

    int64_t Now() const { return pClock->NowMs(); }
    // How long a cut may last before admission ends: a quarter of the lease, at most 2 s. A lease
    // of 6000 ms gives 1500, one of 20000 ms gives 2000 rather than 5000.
    int GraceMs() const { return std::min(2000, settings.m_nLeaseMs / 4); }
    // Three renewals fit in one lease, so a single late or failed one does not let the heartbeat
    // stand still for a whole lease. A lease of 6000 ms gives a beat each 2000 ms.
    int BeatMs() const { return std::max(1, settings.m_nLeaseMs / 3); }

    // --- to the core's thread
    void Post(std::function<void()> fn)
    {
        // The queued function captures a raw State pointer and may outlive the directory, so it
        // runs only while pAlive still exists. This is often called with the mutex held: the
        // poster must queue the function and not run it inline, or a handler calling back into the
        // directory would deadlock.
        std::weak_ptr<bool> weak = pAlive;
        poster([weak, fn = std::move(fn)]() {
            if (weak.lock())
                fn();
        });
    }
    void Log(ClusterLogLevel level, std::string strText)
    {
        if (!log)
            return;
        Post([this, level, strText = std::move(strText)]() { log(level, strText); });
    }
    // With mutex held.
    void SetAdmitting(bool bCanAdmit)
    {
        // Repeated calls with the same value are dropped, so the core hears about changes only and
        // the upkeep loop may call this on each tick of a long cut.
        if (bCanAdmit == this->bCanAdmit)
            return;
        this->bCanAdmit = bCanAdmit;
        Post([this, bCanAdmit]() { events.OnAdmittingChanged(bCanAdmit); });
        const char* pszWhy = bLeaving    ? " (leaving)"
                             : bNameLost ? " (the node name is another node's now)"
                                         : " (cut off from NATS)";
        Log(bCanAdmit ? ClusterLogLevel::Info : ClusterLogLevel::Warn,
            bCanAdmit ? std::string("cluster: admitting logins")
                      : std::string("cluster: not admitting logins") + pszWhy);
    }
    // With mutex held. Admission needs every condition at once, including a book that has seen the
    // whole bucket. A lost connection alone changes nothing here, which lets a cut shorter than
    // GraceMs pass without the core noticing.
    void UpdateAdmitting()
    {
        const bool bCan = bStarted && !bLeaving && !bNameLost && natsState == NatsState::Connected && book.CaughtUp();
        if (bCan)
            SetAdmitting(true);
        else if (bLeaving || bNameLost)
            SetAdmitting(false);
        // Cut off: the upkeep thread ends admission after the grace.
    }
    // With mutex held. The ticket's presence in the map means "not answered yet", and erasing it
    // here gives each ticket at most one answer: when a deadline and a late store reply race, the
    // second call finds nothing and returns.
    void Answer(uint64_t nTicket, ClaimResult result, uint64_t nOrder)
    {
        auto it = tickets.find(nTicket);
        if (it == tickets.end())
            return;
        const auto nUs =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - it->second.m_start)
                .count();
        tickets.erase(it);
        // The steady clock does not run backwards; the clamp only keeps the conversion to unsigned
        // from turning a negative number into a huge one.
        CountAnswer(result, static_cast<uint64_t>(std::max<int64_t>(0, nUs)));
        Post([this, nTicket, result, nOrder]() { events.OnClaimAnswered(nTicket, result, nOrder); });
    }
    // With mutex held. A grant is answered once the watch has reported every record up to the
    // claim's own revision: the core then knows every name claimed before this one (and every
    // release before it), so the login sees the cluster as one relay's table would be, and a
    // viewer's first request for a server admitted a moment earlier on another node is routed.
    // The watch's reports and this answer go through the one queue to the core, in that order.
    void GrantWhenSeen(uint64_t nTicket, const std::string& strKey, uint64_t nRevision)
    {
        if (book.LastRevision() >= nRevision)
            return Answer(nTicket, ClaimResult::Granted, nRevision);
        heldGrants.emplace(nRevision, HeldGrant{nTicket, strKey});
    }
    // With mutex held, after the watch reported its entries.
    void AnswerSeenGrants()
    {
        // Held grants are sorted by revision, so the loop can stop at the first one still ahead of
        // the watch. With 118, 121 and 125 held and the watch at 121, the first two are answered
        // and 125 stays.
        while (!heldGrants.empty() && heldGrants.begin()->first <= book.LastRevision()) {
            const auto it = heldGrants.begin();
            Answer(it->second.m_nTicket, ClaimResult::Granted, it->first);
            heldGrants.erase(it);
        }
    }
    // With mutex held: a held grant whose deadline passed was answered Unavailable, so the name
    // goes back, as for any late success.
    void GiveBackExpiredGrants()
    {
        for (auto it = heldGrants.begin(); it != heldGrants.end();) {
            // A ticket still in the map is waiting for the watch, so its grant stays held.
            // AnswerSeenGrants removes the entries it answers, so an entry without a ticket was
            // answered some other way, by its deadline or by Leave.
            if (tickets.count(it->second.m_nTicket) != 0) {
                ++it;
                continue;
            }
            const std::string strKey = it->second.m_strKey;
            const uint64_t nRevision = it->first;
            auto grant = granted.find(strKey);
            // The order is compared because the key may since have been released and claimed
            // again; that newer grant must survive the give-back of the old one.
            if (grant != granted.end() && grant->second.m_nOrder == nRevision)
                granted.erase(grant);
            QueueWork([this, strKey, nRevision]() { Purge(strKey, nRevision); });
            it = heldGrants.erase(it);
        }
    }
    void CountAnswer(ClaimResult result, uint64_t nUs)
    {
        switch (result) {
        case ClaimResult::Granted:
            ++metrics.m_nClaimsGranted;
            break;
        case ClaimResult::Taken:
            ++metrics.m_nClaimsTaken;
            break;
        case ClaimResult::Unavailable:
            ++metrics.m_nClaimsUnavailable;
            break;
        }
        size_t nBucket = 0;
        // Bounds are in milliseconds and inclusive: with a bound of 5, an answer after 5000 us
        // counts there and one after 5001 us moves on. An answer slower than the last bound lands
        // at index kLatencyBoundsMs.size(), so m_claimLatency needs one slot more than there are
        // bounds.
        while (nBucket < ClusterMetrics::kLatencyBoundsMs.size() &&
               nUs > static_cast<uint64_t>(ClusterMetrics::kLatencyBoundsMs[nBucket]) * 1000)
            ++nBucket;
        ++metrics.m_claimLatency[nBucket];
        ++metrics.m_nClaimLatencyCount;
        metrics.m_nClaimLatencySumUs += nUs;
    }
    // With mutex held. Events are posted in the order the book produced them, and the output is
    // emptied at the end, since its claims have been moved from and the callers reuse the same
    // object for the next round.
    void Dispatch(BookOutput& out)
    {
        for (DirectoryEvent& event : out.m_events) {
            switch (event.m_kind) {
            case DirectoryEvent::Kind::RemoteClaim:
                Post([this, claim = std::move(event.m_claim)]() { events.OnRemoteClaim(claim); });
                break;
            case DirectoryEvent::Kind::RemoteRelease:
                Post([this, claim = std::move(event.m_claim)]() { events.OnRemoteRelease(claim); });
                break;
            case DirectoryEvent::Kind::NodeUp:
                Log(ClusterLogLevel::Info, "cluster: node " + LogName(event.m_strNode) + " is up, links at " +
                                               LogName(event.m_strLinkAddress));
                Post([this, strNode = event.m_strNode, strAddress = event.m_strLinkAddress]() {
                    events.OnNodeUp(strNode, strAddress);
                });
                break;
            case DirectoryEvent::Kind::NodeDown:
                Log(ClusterLogLevel::Warn,
                    "cluster: node " + LogName(event.m_strNode) + " is down (no heartbeat for a lease)");
                Post([this, strNode = event.m_strNode]() { events.OnNodeDown(strNode); });
                break;
            }
        }
        if (!out.m_purges.empty()) {
            // A dead node's records: apart from the claims, which must not wait behind thousands.
            sweep.insert(sweep.end(), out.m_purges.begin(), out.m_purges.end());
            sweepWake.notify_all();
        }
        if (out.m_bOwnRecordsChanged)
            QueueReconcile();
        if (out.m_bOwnHeartbeatGone) {
            // A heartbeat that vanished must not wait for the next regular beat, as other nodes
            // may take this one for dead. The beat and upkeep loops sleep on the same condition
            // variable, hence notify_all.
            bBeatNow = true;
            upkeepWake.notify_all();
        }
        metrics.m_nDeadNodesSeen += static_cast<uint64_t>(out.m_nNodesFoundDead);
        out = BookOutput{};
    }
    // With mutex held. Jobs run one after another on the work thread, in the order queued, which
    // the claims rely on: a release's purge queued before a new claim of the same name is done
    // before that claim's create.
    void QueueWork(std::function<void()> fn)
    {
        work.push_back(std::move(fn));
        workWake.notify_all();
    }
    void QueueReconcile()
    {
        // Many records changing together need only one pass. Reconcile clears the flag as it takes
        // its snapshot, so a change that comes later queues another pass and is not lost.
        if (bReconcileQueued)
            return;
        bReconcileQueued = true;
        QueueWork([this]() { Reconcile(); });
    }

    // --- the store (no mutex held)
    std::string Subject(const std::string& strKey) const { return strSubjectPrefix + strKey; }
    LastRecord ReadLast(const std::string& strKey)
    {
        // From the stream's leader (JetStream's message get, not a direct get a replica may answer).
        LastRecord record;
        if (!bOnline.load())
            return record; // no answer now; waiting for the request's time limit would hold up the rest
        jsOptions options;
        jsOptions_Init(&options);
        options.Wait = settings.m_nRequestTimeoutMs;
        natsMsg* pMsg = nullptr;
        jsErrCode nError = static_cast<jsErrCode>(0);
        const natsStatus status =
            js_GetLastMsg(&pMsg, pJs, strStream.c_str(), Subject(strKey).c_str(), &options, &nError);
        // With status OK the last message may be a value or a removal marker, and the revision is
        // filled in for both. A key that never had a message counts as read and absent; any other
        // failure leaves m_bRead false, so callers can tell "free" from "no answer".
        if (status == NATS_OK) {
            record.m_bRead = true;
            record.m_nRevision = natsMsg_GetSequence(pMsg);
            const char* pszOperation = nullptr;
            record.m_bPresent = natsMsgHeader_Get(pMsg, kOperationHeader, &pszOperation) != NATS_OK;
            if (record.m_bPresent)
                record.m_strValue.assign(natsMsg_GetData(pMsg), static_cast<size_t>(natsMsg_GetDataLength(pMsg)));
            natsMsg_Destroy(pMsg);
        } else if (status == NATS_NOT_FOUND || nError == JSNoMessageFoundErr) {
            record.m_bRead = true;
        }
        return record;
    }
    // True when the key's record now has a purge marker; false when it had another revision or
    // the store did not answer.
    bool Purge(const std::string& strKey, uint64_t nRevision)
    {
        natsMsg* pMsg = nullptr;
        if (!bOnline.load() || natsMsg_Create(&pMsg, Subject(strKey).c_str(), nullptr, nullptr, 0) != NATS_OK)
            return false;
        natsMsgHeader_Set(pMsg, kOperationHeader, "PURGE");
        // Rollup makes the server drop the subject's earlier messages, leaving just this marker,
        // which a plain delete marker would not do.
        natsMsgHeader_Set(pMsg, "Nats-Rollup", "sub");
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MaxWait = settings.m_nRequestTimeoutMs;
        // The server refuses the message unless the key's last revision is this one. A late purge
        // therefore cannot remove a record written since: told to purge 120 when the key has moved
        // to 131, it fails and the newer record stays.
        options.ExpectLastSubjectSeq = nRevision;
        jsPubAck* pAck = nullptr;
        jsErrCode nError = static_cast<jsErrCode>(0);
        const natsStatus status = js_PublishMsg(&pAck, pJs, pMsg, &options, &nError);
        jsPubAck_Destroy(pAck);
        natsMsg_Destroy(pMsg);
        return status == NATS_OK;
    }
    // Succeeds only when the key holds no value: never written, or last marked deleted or purged.
    // False can also mean that the write happened and its answer was lost, so callers read the
    // record before they conclude anything.
    bool Create(const std::string& strKey, const std::string& strValue, uint64_t& nRevision)
    {
        return bOnline.load() && kvStore_Create(&nRevision, pKv, strKey.c_str(), strValue.data(),
                                                static_cast<int>(strValue.size())) == NATS_OK;
    }

    // Runs on the work thread, as Reconcile does, so a reconciliation cannot fall between the
    // create and the entry in granted and purge the new record as a stray. The mutex is taken for
    // each look at shared state and released for each request, which is why the ticket is checked
    // again at the end.
    void DoClaim(uint64_t nTicket, const std::string& strName, int32_t nRole)
    {
        const std::string strKey = ClaimKey(nRole, strName);
        {
            std::lock_guard lock(mutex);
            if (tickets.count(nTicket) == 0)
                return; // past its deadline already
            // The name is already held through this node. Without this check the create would
            // fail, and the record read back would look like this claim's own write.
            if (granted.count(strKey) != 0)
                return Answer(nTicket, ClaimResult::Taken, 0);
        }
        uint64_t nRevision = 0;
        const std::string strValue = EncodeClaim({settings.m_strNodeName, strName, nRole});
        // A record that went between the failed create and the read (a dead node's, purged just
        // then) is no answer: the create is tried again, a few times.
        constexpr int kTries = 3;
        for (int nTry = 1;; ++nTry) {
            if (Create(strKey, strValue, nRevision))
                break;
            // Taken, or the create failed, or it succeeded and its answer was lost: the record says.
            const LastRecord record = ReadLast(strKey);
            const std::optional<ClaimValue> value =
                record.m_bPresent ? DecodeClaim(record.m_strValue) : std::optional<ClaimValue>();
            std::lock_guard lock(mutex);
            // An absent record on tries 1 and 2 leads to another create; on try 3 the claim is
            // answered Unavailable. A read without an answer ends it at once, since nobody can
            // then say who holds the name.
            if (!record.m_bRead || (!record.m_bPresent && nTry == kTries))
                return Answer(nTicket, ClaimResult::Unavailable, 0);
            if (!record.m_bPresent)
                continue;
            // The claim adopts the record only if node and name are both its own. The name is
            // compared because different names can share a key, and a record that does not decode
            // counts as somebody's, so the claim is refused.
            if (!value || value->m_strNode != settings.m_strNodeName || value->m_strName != strName ||
                granted.count(strKey) != 0)
                return Answer(nTicket, ClaimResult::Taken, 0);
            nRevision = record.m_nRevision; // this very create, whose answer was lost
            break;
        }
        ClaimResult result = ClaimResult::Granted;
        // Role 0 is a server, and a server may not take a name a viewer already has. The server's
        // record is written first and the viewer's key read afterwards, so a viewer record that
        // existed at the moment of the write is seen.
        if (nRole == 0) {
            const LastRecord viewer = ReadLast(RecordKey(RecordClass::Viewer, strName));
            if (!viewer.m_bRead || viewer.m_bPresent) {
                // A viewer came first (or a name with the same hash: refused all the same), or
                // the store could not say: the server's record goes again. Should the purge fail,
                // the record is a stray the next reconciliation removes.
                Purge(strKey, nRevision);
                result = viewer.m_bRead ? ClaimResult::Taken : ClaimResult::Unavailable;
            }
        }
        std::lock_guard lock(mutex);
        if (result == ClaimResult::Granted) {
            // Leave empties granted and purges what was in it, so a grant entered after that would
            // be missed by its purge. The purge is queued rather than called because the mutex is
            // held here.
            if (tickets.count(nTicket) == 0 || bLeaving) {
                // Answered Unavailable meanwhile: the late success is given back.
                QueueWork([this, strKey, nRevision]() { Purge(strKey, nRevision); });
                return;
            }
            // Order and revision start out equal. The grant is recorded before it is answered, so
            // the core can release the name as soon as it hears of it.
            granted[strKey] = Grant{strName, nRole, nRevision, nRevision, book.Generation()};
            return GrantWhenSeen(nTicket, strKey, nRevision);
        }
        Answer(nTicket, result, 0);
    }

    // Brings the bucket's records of this node in line with what it was granted: a record it was
    // not granted (a late success, a release whose purge failed) is purged; a granted record that
    // is gone (purged by a node that thought this one dead, or lost with the store) is created
    // again, or lost to the node that holds the name now.
    void Reconcile()
    {
        // Works on copies taken under one lock, because the store requests below run without it.
        // Releases, Leave and expired tickets can change granted meanwhile, so each result is
        // checked against the live map before it is applied.
        std::map<std::string, OwnRecord> own;
        std::map<std::string, Grant> grants;
        uint64_t nSeen = 0;
        uint64_t nGeneration = 0;
        {
            std::lock_guard lock(mutex);
            bReconcileQueued = false;
            // Before the book has caught up, a missing record may merely not have been delivered
            // yet. A node that is leaving or has lost its name must not write claims under that
            // name again.
            if (!book.CaughtUp() || bLeaving || bNameLost)
                return;
            own = book.OwnRecords();
            grants = granted;
            nSeen = book.LastRevision();
            nGeneration = book.Generation();
        }
        for (const auto& [strKey, record] : own) {
            auto grant = grants.find(strKey);
            // The purge names the revision the watch saw, so if the key changed since, it fails
            // and the record is left alone.
            if (grant == grants.end())
                Purge(strKey, record.m_nRevision);
        }
        size_t nReasserted = 0;
        for (const auto& [strKey, grant] : grants) {
            auto record = own.find(strKey);
            // Present, or written after what the watch has delivered so far: nothing to say yet.
            if (record != own.end() || (grant.m_nGeneration == nGeneration && grant.m_nRevision > nSeen))
                continue;
            uint64_t nRevision = 0;
            const ClaimValue claimValue{settings.m_strNodeName, grant.m_strName, grant.m_nRole};
            if (!Create(strKey, EncodeClaim(claimValue), nRevision)) {
                const LastRecord last = ReadLast(strKey);
                if (!last.m_bRead || !last.m_bPresent)
                    continue; // the store could not say: the next round tries again
                const std::optional<ClaimValue> value = DecodeClaim(last.m_strValue);
                // The key holds this node's own claim after all: the create's answer was lost, or
                // the record was written after the watch's last report. Its revision is adopted as
                // if the create had succeeded.
                if (value && value->m_strNode == claimValue.m_strNode && value->m_strName == claimValue.m_strName) {
                    nRevision = last.m_nRevision;
                } else {
                    std::lock_guard lock(mutex);
                    auto it = granted.find(strKey);
                    // Released, or released and claimed again, while the store was being asked:
                    // the core no longer holds this claim, so it is not told of a loss.
                    if (it == granted.end() || it->second.m_nOrder != grant.m_nOrder)
                        continue;
                    ClusterClaim claim;
                    claim.m_strName = grant.m_strName;
                    claim.m_nRole = grant.m_nRole;
                    // An unreadable record still occupies the key, so the name counts as lost,
                    // with an empty node name in the report.
                    claim.m_strNode = value ? value->m_strNode : std::string();
                    claim.m_nOrder = grant.m_nOrder;
                    granted.erase(it);
                    ++metrics.m_nLeaseLosses;
                    Log(ClusterLogLevel::Warn, std::string("cluster: lost the ") +
                                                   (grant.m_nRole == 0 ? "server" : "viewer") + " name " +
                                                   LogName(grant.m_strName) + " to node " + LogName(claim.m_strNode) +
                                                   " while cut off from NATS");
                    Post([this, claim]() { events.OnClaimLost(claim); });
                    continue;
                }
            }
            std::lock_guard lock(mutex);
            auto it = granted.find(strKey);
            if (it == granted.end() || it->second.m_nOrder != grant.m_nOrder) {
                // Released while it was being created again.
                QueueWork([this, strRecordKey = strKey, nRevision]() { Purge(strRecordKey, nRevision); });
                continue;
            }
            // Only the revision moves; the order stays what the core was told. A claim granted at
            // 120 and created again at 512 is still released by the core with order 120, and the
            // purge then names 512.
            it->second.m_nRevision = nRevision;
            it->second.m_nGeneration = book.Generation();
            ++nReasserted;
        }
        // One line for the lot: after a store lost, that is every name of the node.
        if (nReasserted != 0) {
            std::lock_guard lock(mutex);
            Log(ClusterLogLevel::Info, "cluster: re-asserted " + std::to_string(nReasserted) + " names");
        }
    }

    // One renewal of this node's heartbeat, only over its own last revision: a record someone
    // else wrote meanwhile is not overwritten.
    void Beat()
    {
        uint64_t nLast = 0;
        uint64_t nCounter = 0;
        {
            std::lock_guard lock(mutex);
            nLast = nHeartbeatRevision;
            nCounter = ++nHeartbeatCounter;
        }
        const std::string strValue = EncodeHeartbeat({settings.m_strNodeName, strLinkAddress, nStartMs, nCounter});
        if (!bOnline.load())
            return;
        uint64_t nRevision = 0;
        natsStatus status = kvStore_Update(&nRevision, pKv, strHeartbeatKey.c_str(), strValue.data(),
                                           static_cast<int>(strValue.size()), nLast);
        if (status != NATS_OK) {
            const LastRecord last = ReadLast(strHeartbeatKey);
            // The write may have gone through unseen. The stored revision stays old, so the next
            // update fails too, and the read after it then finds this node's own record and picks
            // up its revision.
            if (!last.m_bRead)
                return;
            if (!last.m_bPresent) {
                // Purged by a node that found this one dead: back (unless this node is leaving).
                {
                    std::lock_guard lock(mutex);
                    if (bLeaving)
                        return;
                }
                if (!Create(strHeartbeatKey, strValue, nRevision))
                    return;
            } else {
                const std::optional<HeartbeatValue> value = DecodeHeartbeat(last.m_strValue);
                // Start time and link address together mark a record as this run's own; the
                // counter is left out of the comparison because a write from an earlier beat is
                // just as acceptable. A restarted process with the same name has another start
                // time.
                if (value && value->m_nStartMs == nStartMs && value->m_strLinkAddress == strLinkAddress) {
                    nRevision = last.m_nRevision; // this very write, whose answer was lost
                } else {
                    std::lock_guard lock(mutex);
                    if (!bNameLost) {
                        // Final for this object: nothing sets the flag back. It stops heartbeats,
                        // reconciliation and admission, so the node does not fight the new holder
                        // for the name.
                        bNameLost = true;
                        metrics.m_bNameTakenOver = true;
                        Log(ClusterLogLevel::Error, "cluster: another node took the node name " +
                                                        settings.m_strNodeName + " while this one was cut off");
                        SetAdmitting(false);
                    }
                    return;
                }
            }
        }
        std::lock_guard lock(mutex);
        nHeartbeatRevision = nRevision;
    }

    // A dead node's records, purged by the revisions seen, many at a time (published without
    // waiting for each answer, then all answers awaited). Failures are not retried here: the
    // lease book sends what is still there again after a third of a lease.
    static void OnSweepError(jsCtx*, jsPubAckErr*, void*) {}
    // Called without the mutex. Publishing one by one costs a round trip for each record, while
    // here the requests overlap and the wait at the end is shared. Going offline stops the loop,
    // and what was already published is still waited for.
    void PurgeMany(const std::vector<PurgeAction>& purges)
    {
        bool bSent = false;
        for (const PurgeAction& purge : purges) {
            natsMsg* pMsg = nullptr;
            if (!bOnline.load() ||
                natsMsg_Create(&pMsg, Subject(purge.m_strKey).c_str(), nullptr, nullptr, 0) != NATS_OK)
                break;
            natsMsgHeader_Set(pMsg, kOperationHeader, "PURGE");
            natsMsgHeader_Set(pMsg, "Nats-Rollup", "sub");
            jsPubOptions options;
            jsPubOptions_Init(&options);
            // The same guard as in Purge: a name that another node has claimed since the revision
            // was seen is not removed.
            options.ExpectLastSubjectSeq = purge.m_nRevision;
            if (js_PublishMsgAsync(pSweepJs, &pMsg, &options) == NATS_OK)
                bSent = true;
            natsMsg_Destroy(pMsg); // null when libnats took it
        }
        if (bSent) {
            jsPubOptions options;
            jsPubOptions_Init(&options);
            options.MaxWait = settings.m_nRequestTimeoutMs;
            js_PublishAsyncComplete(pSweepJs, &options);
        }
    }
    void SweepLoop()
    {
        constexpr size_t kBatch = 1024;
        std::vector<PurgeAction> batch;
        std::unique_lock lock(mutex);
        while (!bStop) {
            if (sweep.empty()) {
                sweepWake.wait(lock);
                continue;
            }
            // A backlog of 2500 records goes in batches of 1024, 1024 and 452. Between batches the
            // loop looks at bStop, so a long sweep does not hold up the destructor for its full
            // length.
            const size_t nTake = std::min(kBatch, sweep.size());
            batch.assign(sweep.begin(), sweep.begin() + static_cast<long>(nTake));
            sweep.erase(sweep.begin(), sweep.begin() + static_cast<long>(nTake));
            // The batch is this thread's own copy, so the book can add more purges to the queue
            // while this one waits for NATS.
            lock.unlock();
            PurgeMany(batch);
            lock.lock();
        }
    }

    // --- threads
    void WorkLoop()
    {
        std::unique_lock lock(mutex);
        // Stopping leaves the jobs still queued undone. The tickets behind them get no answer,
        // which fits a directory that is being destroyed.
        while (!bStop) {
            if (work.empty()) {
                workWake.wait(lock);
                continue;
            }
            // Taken out of the queue before the mutex is released, because other threads append to
            // the deque while the job runs, and the job itself locks the mutex.
            std::function<void()> fn = std::move(work.front());
            work.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    // The watch is a push consumer of this thread's own on the bucket's stream (the last record
    // of every key, then every change), not libnats's key-value watcher: that one's ordered
    // consumer is re-created on a thread of libnats's that frees what a watcher being destroyed
    // still reads (3.4.1). Here every sequence is checked; a gap or an error starts it afresh.
    struct Watch {
        natsSubscription* m_pSubscription = nullptr;
        uint64_t m_nNextSequence = 1; // the consumer's sequence of the next message
        bool m_bCaughtUp = false;
    };
    // 256 << 20 is 268,435,456 bytes, or 256 MiB.
    static constexpr int kWatchPendingBytes = 256 << 20;

    bool OpenWatch(Watch& watch)
    {
        jsOptions options;
        jsOptions_Init(&options);
        options.Wait = settings.m_nRequestTimeoutMs;
        jsSubOptions subOptions;
        jsSubOptions_Init(&subOptions);
        subOptions.Stream = strStream.c_str();
        subOptions.ManualAck = true;
        // The first messages are the newest record of each key, removal markers included, and live
        // changes follow on the same subscription. There is thus no gap between the first state
        // and the updates.
        subOptions.Config.DeliverPolicy = js_DeliverLastPerSubject;
        // Nothing is acknowledged, so the server does not send a lost message again. The sequence
        // check in WatchLoop makes up for that.
        subOptions.Config.AckPolicy = js_AckNone;
        subOptions.Config.MemoryStorage = true;
        jsErrCode nError = static_cast<jsErrCode>(0);
        const std::string strSubject = strSubjectPrefix + ">";
        if (js_SubscribeSync(&watch.m_pSubscription, pJs, strSubject.c_str(), &options, &subOptions, &nError) !=
            NATS_OK) {
            watch.m_pSubscription = nullptr;
            return false;
        }
        // Past this many bytes waiting libnats drops messages: a gap, and the watch starts again.
        natsSubscription_SetPendingLimits(watch.m_pSubscription, -1, kWatchPendingBytes);
        jsConsumerInfo* pInfo = nullptr;
        if (natsSubscription_GetConsumerInfo(&pInfo, watch.m_pSubscription, &options, &nError) != NATS_OK) {
            CloseWatch(watch);
            return false;
        }
        // An empty bucket delivers nothing: its state is all there at once.
        watch.m_bCaughtUp = pInfo->NumPending == 0 && pInfo->Delivered.Consumer == 0;
        watch.m_nNextSequence = 1;
        jsConsumerInfo_Destroy(pInfo);
        return true;
    }
    static void CloseWatch(Watch& watch)
    {
        if (watch.m_pSubscription == nullptr)
            return;
        natsSubscription_Unsubscribe(watch.m_pSubscription);
        natsSubscription_Destroy(watch.m_pSubscription);
        watch.m_pSubscription = nullptr;
    }
    // With mutex held. The book's events are posted before admission is announced, so the core
    // learns of the names held elsewhere before it starts admitting logins. Start sleeps on
    // startWake until this has run.
    void CaughtUp(BookOutput& out)
    {
        book.OnCaughtUp(Now(), out);
        Dispatch(out);
        QueueReconcile();
        UpdateAdmitting();
        startWake.notify_all();
    }

    void WatchLoop()
    {
        Watch watch;
        BookOutput out;
        auto pause = [this] {
            std::unique_lock lock(mutex);
            watchWake.wait_for(lock, std::chrono::milliseconds(200), [this] { return bStop; });
        };
        for (;;) {
            {
                std::unique_lock lock(mutex);
                if (bStop)
                    break;
                // A reconnect sets the flag from a libnats thread, but the subscription belongs to
                // this thread, so it is closed here. The receive below waits at most 100 ms, which
                // bounds how long the flag, or bStop, goes unnoticed.
                if (bRewatch)
                    CloseWatch(watch);
                if (watch.m_pSubscription == nullptr) {
                    bRewatch = false;
                    // A new consumer sends the whole state again, so the book is told before the
                    // first of those messages can arrive. Each failed attempt to open comes
                    // through here once more.
                    book.BeginResync();
                }
            }
            if (watch.m_pSubscription == nullptr) {
                if (!OpenWatch(watch)) {
                    pause();
                    continue;
                }
                if (watch.m_bCaughtUp) {
                    std::lock_guard lock(mutex);
                    CaughtUp(out);
                }
            }
            natsMsg* pMsg = nullptr;
            const natsStatus status = natsSubscription_NextMsg(&pMsg, watch.m_pSubscription, 100);
            if (status == NATS_TIMEOUT)
                continue;
            jsMsgMetaData* pMeta = nullptr;
            // The checks run in this order because there are no metadata without a message. A
            // consumer sequence of 8 where 7 was expected means that a message was dropped, and
            // the book could then miss a claim or a release; only a fresh start restores the full
            // picture. The destroy calls accept the pointers that are still null.
            if (status != NATS_OK || natsMsg_GetMetaData(&pMeta, pMsg) != NATS_OK ||
                pMeta->Sequence.Consumer != watch.m_nNextSequence) {
                jsMsgMetaData_Destroy(pMeta);
                natsMsg_Destroy(pMsg);
                CloseWatch(watch);
                {
                    std::lock_guard lock(mutex);
                    book.Suspend();
                }
                // Without the pause a subscription that fails at once would be opened again in a
                // tight loop. The destructor's notify on watchWake ends the wait early.
                pause();
                continue;
            }
            ++watch.m_nNextSequence;
            WatchEntry entry;
            const std::string strSubject = natsMsg_GetSubject(pMsg);
            if (strSubject.compare(0, strSubjectPrefix.size(), strSubjectPrefix) == 0)
                entry.m_strKey = strSubject.substr(strSubjectPrefix.size());
            // The stream's sequence is the key-value revision, the number that purges and updates
            // must name. The consumer's sequence above restarts at 1 with each new watch and
            // serves only to find gaps.
            entry.m_nRevision = pMeta->Sequence.Stream;
            const char* pszOperation = nullptr;
            entry.m_bRemoved = natsMsgHeader_Get(pMsg, kOperationHeader, &pszOperation) == NATS_OK;
            if (!entry.m_bRemoved && natsMsg_GetDataLength(pMsg) > 0)
                entry.m_strValue.assign(natsMsg_GetData(pMsg), static_cast<size_t>(natsMsg_GetDataLength(pMsg)));
            // Nothing was pending behind this message, so with it the initial state is complete.
            // Read now, because the metadata are freed before the entry is processed.
            const bool bLast = pMeta->NumPending == 0;
            jsMsgMetaData_Destroy(pMeta);
            natsMsg_Destroy(pMsg);
            std::lock_guard lock(mutex);
            book.OnEntry(entry, Now(), out);
            Dispatch(out);
            // After Dispatch, so that the remote claims and releases up to this revision are in
            // the core's queue ahead of the grant that waited for them.
            AnswerSeenGrants();
            if (bLast && !watch.m_bCaughtUp) {
                watch.m_bCaughtUp = true;
                CaughtUp(out);
            }
        }
        CloseWatch(watch);
    }

    // Runs with the mutex held except while it sleeps, and makes no store request itself: whatever
    // needs NATS is queued for another thread. This keeps claim deadlines on time when the store
    // is slow.
    void UpkeepLoop()
    {
        // A twentieth of the lease, between 10 and 100 ms: a lease of 1000 ms ticks each 50 ms,
        // one of 6000 ms each 100 ms.
        const int nTickMs = std::clamp(settings.m_nLeaseMs / 20, 10, 100);
        int64_t nNextReconcile = Now() + BeatMs();
        BookOutput out;
        std::unique_lock lock(mutex);
        while (!bStop) {
            const int64_t nNow = Now();
            for (auto it = tickets.begin(); it != tickets.end();) {
                // Answer erases the ticket from the map, which invalidates its iterator, so the
                // successor is taken first.
                auto next = std::next(it);
                if (it->second.m_nDeadlineMs <= nNow)
                    Answer(it->first, ClaimResult::Unavailable, 0);
                it = next;
            }
            // After the deadlines, so a held grant whose ticket expired in this very pass is given
            // back at once rather than a tick later.
            GiveBackExpiredGrants();
            // With a lease of 6000 ms, admission ends once a cut has lasted 1500 ms. A value of -1
            // means no cut is being timed.
            if (natsState != NatsState::Connected && nCutSinceMs >= 0 && nNow - nCutSinceMs >= GraceMs())
                SetAdmitting(false);
            book.OnTick(nNow, out);
            Dispatch(out);
            if (nNow >= nNextReconcile) {
                nNextReconcile = nNow + BeatMs();
                QueueReconcile();
            }
            int64_t nWake = nNow + nTickMs;
            // The sleep ends at the nearest deadline if that comes before the tick. Claim wakes
            // this loop so that a new and shorter deadline is taken into account.
            for (const auto& [nTicket, ticket] : tickets)
                nWake = std::min(nWake, ticket.m_nDeadlineMs);
            upkeepWake.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(1, nWake - nNow)));
        }
    }

    // The heartbeat on a thread of its own: a renewal that waits for a slow NATS holds up no
    // claim's deadline.
    void BeatLoop()
    {
        const int nTickMs = std::clamp(settings.m_nLeaseMs / 20, 10, 100);
        int64_t nNextBeat = Now() + BeatMs();
        std::unique_lock lock(mutex);
        while (!bStop) {
            const int64_t nNow = Now();
            if ((nNow >= nNextBeat || bBeatNow) && !bLeaving && !bNameLost && natsState == NatsState::Connected) {
                // Cleared before the mutex is released, so a request for a beat that comes in
                // while this one is on its way leads to another.
                bBeatNow = false;
                nNextBeat = nNow + BeatMs();
                lock.unlock();
                Beat();
                lock.lock();
                continue;
            }
            // In ticks, not until the next renewal: the clock may jump.
            upkeepWake.wait_for(lock, std::chrono::milliseconds(std::clamp<int64_t>(nNextBeat - nNow, 1, nTickMs)));
        }
    }

    // --- libnats's threads
    static void OnDisconnected(natsConnection*, void* pClosure)
    {
        State* pState = static_cast<State*>(pClosure);
        std::lock_guard lock(pState->mutex);
        // Closed is final. A disconnect reported during the close must not turn the state back to
        // Reconnecting.
        if (pState->natsState == NatsState::Closed)
            return;
        pState->natsState = NatsState::Reconnecting;
        pState->bOnline.store(false);
        pState->nCutSinceMs = pState->Now();
        // Changes made during the cut are not seen, so the book may not go on as if it were
        // current. The watch's resync after the reconnect brings it up to date.
        pState->book.Suspend();
        pState->Log(ClusterLogLevel::Warn, "cluster: NATS connection lost, reconnecting");
        pState->upkeepWake.notify_all();
    }
    static void OnReconnected(natsConnection*, void* pClosure)
    {
        State* pState = static_cast<State*>(pClosure);
        std::lock_guard lock(pState->mutex);
        pState->natsState = NatsState::Connected;
        pState->bOnline.store(true);
        // Ends the timing of the cut, but does not turn admission on: if the cut outlasted the
        // grace, that waits until the new watch has caught up.
        pState->nCutSinceMs = -1;
        ++pState->metrics.m_nReconnects;
        // The server may have been restarted: its consumers are gone, the watch starts afresh.
        pState->bRewatch = true;
        pState->bBeatNow = true;
        pState->Log(ClusterLogLevel::Info, "cluster: NATS connection back");
        pState->upkeepWake.notify_all();
    }
    static void OnClosed(natsConnection*, void* pClosure)
    {
        State* pState = static_cast<State*>(pClosure);
        std::lock_guard lock(pState->mutex);
        pState->natsState = NatsState::Closed;
        pState->bOnline.store(false);
        pState->bClosedSeen = true;
        // A cut that began with a disconnect keeps its earlier start, so the grace is not counted
        // anew from the close.
        if (pState->nCutSinceMs < 0)
            pState->nCutSinceMs = pState->Now();
        pState->closedWake.notify_all();
        pState->upkeepWake.notify_all();
    }

    ClusterSettings settings;
    CClusterDirectoryEvents& events;
    Poster poster;
    std::unique_ptr<CCorePoster> pCorePoster; // the default poster, on the core's thread
    CSteadyClusterClock steadyClock;
    const CClusterClock* pClock;
    // Its lifetime is its whole meaning: posted functions hold weak references and do nothing once
    // the destructor has reset it.
    std::shared_ptr<bool> pAlive = std::make_shared<bool>(true);
    ClusterLogSink log;

    std::string strStream;
    std::string strSubjectPrefix;
    std::string strHeartbeatKey;
    std::string strLinkAddress;
    // Taken once, when the object is built, and sent with each heartbeat, so it tells this run
    // apart from another process with the same node name.
    uint64_t nStartMs = WallMs();

    natsOptions* pOptions = nullptr;
    natsConnection* pConnection = nullptr;
    jsCtx* pJs = nullptr;
    jsCtx* pSweepJs = nullptr; // the sweep's, for publishing without waiting
    kvStore* pKv = nullptr;

    // Guards the mutable state below that the core, the threads and libnats's callbacks share. The
    // NATS handles and the strings above are set up by the constructor or by Start before the
    // threads exist, and are read without it.
    mutable std::mutex mutex;
    std::condition_variable workWake;
    std::condition_variable sweepWake;
    std::vector<PurgeAction> sweep;
    std::condition_variable watchWake;
    std::condition_variable upkeepWake;
    std::condition_variable startWake;
    std::condition_variable closedWake;
    std::deque<std::function<void()>> work;
    CLeaseBook book;
    // Claims not answered yet, by the core's ticket number.
    std::map<uint64_t, Ticket> tickets;
    // What this node holds, by claim key. Reconcile takes this map, not the bucket, as the truth
    // about what the node should have.
    std::map<std::string, Grant> granted;
    std::multimap<uint64_t, HeldGrant> heldGrants; // by the claim's revision
    ClusterMetrics metrics;
    NatsState natsState = NatsState::Connecting;
    int64_t nCutSinceMs = -1;
    // The revision the next renewal must replace. If it is out of date, the update fails and Beat
    // finds out why.
    uint64_t nHeartbeatRevision = 0;
    uint64_t nHeartbeatCounter = 0;
    bool bCanAdmit = false;
    bool bStarted = false;
    bool bStop = false;
    bool bRewatch = false;
    bool bBeatNow = false;
    bool bReconcileQueued = false;
    bool bLeaving = false;
    bool bNameLost = false;
    bool bClosedSeen = false;
    std::thread workThread;
    std::thread watchThread;
    std::thread upkeepThread;
    std::thread beatThread;
    std::thread sweepThread;
    // natsState == Connected, read without the mutex by the requests: cut off, they fail at once.
    std::atomic<bool> bOnline{false};
};

CNatsDirectory::CNatsDirectory(ClusterSettings settings, CClusterDirectoryEvents& events, const CClusterClock* pClock)
    : CNatsDirectory(std::move(settings), events, Poster(), pClock)
{
}

CNatsDirectory::CNatsDirectory(ClusterSettings settings, CClusterDirectoryEvents& events, Poster poster,
                               const CClusterClock* pClock)
    : m_strNode(settings.m_strNodeName),
      m_pState(std::make_unique<State>(std::move(settings), events, pClock))
{
    State& state = *m_pState;
    if (poster) {
        state.poster = std::move(poster);
    } else {
        // An empty poster selects the built-in one. It is owned by the same State that holds the
        // function using it, so the raw pointer does not outlive it.
        state.pCorePoster = std::make_unique<CCorePoster>();
        CCorePoster* pCorePoster = state.pCorePoster.get();
        state.poster = [pCorePoster](std::function<void()> fn) { pCorePoster->Post(std::move(fn)); };
    }
}

// Gives no names back: without a Leave before it, this node's records stay in the bucket until
// they are purged by somebody else. The order is to stop, close, join and then free, since the
// threads use the NATS handles until they end.
CNatsDirectory::~CNatsDirectory()
{
    State& state = *m_pState;
    {
        // Set under the mutex, so a thread that has just found bStop false is already waiting when
        // the notify comes and cannot miss it. The mutex is released before the close, because
        // libnats's callbacks take it.
        std::lock_guard lock(state.mutex);
        state.bStop = true;
    }
    state.workWake.notify_all();
    state.sweepWake.notify_all();
    state.watchWake.notify_all();
    state.upkeepWake.notify_all();
    if (state.pConnection != nullptr) {
        // Requests in flight on the threads end at once instead of at their time limits.
        natsConnection_Close(state.pConnection);
        std::unique_lock lock(state.mutex);
        // The callbacks hold a pointer to this State, so it must not go away before the closed
        // callback, the last of them, has run. The wait is bounded so that a missing callback
        // cannot hang the shutdown.
        state.closedWake.wait_for(lock, std::chrono::seconds(5), [&state] { return state.bClosedSeen; });
    }
    for (std::thread* pThread :
         {&state.workThread, &state.watchThread, &state.upkeepThread, &state.beatThread, &state.sweepThread})
        if (pThread->joinable())
            pThread->join();
    // In reverse order of creation: the bucket handle uses a JetStream context, and the contexts
    // use the connection.
    kvStore_Destroy(state.pKv);
    jsCtx_Destroy(state.pSweepJs);
    jsCtx_Destroy(state.pJs);
    natsConnection_Destroy(state.pConnection);
    natsOptions_Destroy(state.pOptions);
    // Every thread that posts has ended. What they posted runs on this thread after this
    // destructor, if at all, and finds the directory gone.
    state.pAlive.reset();
}

void CNatsDirectory::SetLog(ClusterLogSink sink)
{
    // Stored without the mutex, while Log reads it from the threads and callbacks, so the sink has
    // to be set before Start.
    m_pState->log = std::move(sink);
}

// Blocks the caller through connecting, finding or creating the bucket, winning the node name and
// reading the bucket's state. Winning the name can take a whole lease when an old heartbeat has to
// be watched. What a failed start created is kept for the destructor to free.
ClusterStart CNatsDirectory::Start()
{
    State& state = *m_pState;
    const ClusterSettings& settings = state.settings;
    auto fail = [](ClusterStart::Result result, std::string strMessage) {
        return ClusterStart{result, std::move(strMessage)};
    };
    // The options are created once and kept even when a later step fails, so after such a failure
    // a new object is needed. A start refused for its settings has created nothing and may be
    // repeated.
    if (state.pOptions != nullptr)
        return fail(ClusterStart::Result::Invalid, "the directory was started before");
    const std::string strInvalid = CheckClusterSettings(settings);
    if (!strInvalid.empty())
        return fail(ClusterStart::Result::Invalid, strInvalid);
    std::string strError;
    const std::vector<std::string> urls = SplitNatsUrls(settings.m_strUrls, strError);
    // Pointers into the strings of urls, which must stay unchanged until the options have taken
    // the servers.
    std::vector<const char*> urlPointers;
    bool bTls = !settings.m_strTlsCaFile.empty() || !settings.m_strTlsCertFile.empty();
    for (const std::string& strUrl : urls) {
        urlPointers.push_back(strUrl.c_str());
        bTls = bTls || strUrl.rfind("tls://", 0) == 0;
    }

    natsStatus status = natsOptions_Create(&state.pOptions);
    // Keeps the first failure: later setters still run, but their results no longer replace the
    // status, so the message names the original cause.
    auto check = [&status](natsStatus next) {
        if (status == NATS_OK)
            status = next;
    };
    if (status != NATS_OK)
        return fail(ClusterStart::Result::Unreachable, "NATS options: " + StatusText(status));
    check(natsOptions_SetServers(state.pOptions, urlPointers.data(), static_cast<int>(urlPointers.size())));
    check(natsOptions_SetName(state.pOptions, "vexa-relayd"));
    check(natsOptions_SetTimeout(state.pOptions, std::min(settings.m_nStartTimeoutMs, 5000)));
    // No limit on attempts. With one, libnats would close the connection for good after a long
    // outage, and the node could not come back without a restart.
    check(natsOptions_SetMaxReconnect(state.pOptions, -1));
    check(natsOptions_SetReconnectWait(state.pOptions, 250));
    // A NATS that went away without closing the connection is noticed within about half a lease.
    check(natsOptions_SetPingInterval(state.pOptions, std::clamp(settings.m_nLeaseMs / 4, 250, 30000)));
    check(natsOptions_SetMaxPingsOut(state.pOptions, 2));
    check(natsOptions_SetDisconnectedCB(state.pOptions, &State::OnDisconnected, &state));
    check(natsOptions_SetReconnectedCB(state.pOptions, &State::OnReconnected, &state));
    check(natsOptions_SetClosedCB(state.pOptions, &State::OnClosed, &state));
    if (status != NATS_OK)
        return fail(ClusterStart::Result::Invalid, "NATS options: " + StatusText(status));
    if (!settings.m_strCredentialsFile.empty())
        check(natsOptions_SetUserCredentialsFromFiles(state.pOptions, settings.m_strCredentialsFile.c_str(), nullptr));
    if (!settings.m_strUser.empty())
        check(natsOptions_SetUserInfo(state.pOptions, settings.m_strUser.c_str(), settings.m_strPassword.c_str()));
    if (!settings.m_strToken.empty())
        check(natsOptions_SetToken(state.pOptions, settings.m_strToken.c_str()));
    if (status != NATS_OK)
        return fail(ClusterStart::Result::Invalid, "NATS credentials: " + std::string(natsStatus_GetText(status)));
    if (bTls) {
        check(natsOptions_SetSecure(state.pOptions, true));
        if (!settings.m_strTlsCaFile.empty())
            check(natsOptions_LoadCATrustedCertificates(state.pOptions, settings.m_strTlsCaFile.c_str()));
        if (!settings.m_strTlsCertFile.empty())
            check(natsOptions_LoadCertificatesChain(state.pOptions, settings.m_strTlsCertFile.c_str(),
                                                    settings.m_strTlsKeyFile.c_str()));
        if (status != NATS_OK)
            return fail(ClusterStart::Result::Invalid, "NATS TLS files: " + StatusText(status));
    }

    status = natsConnection_Connect(&state.pConnection, state.pOptions);
    if (status != NATS_OK) {
        state.pConnection = nullptr;
        return fail(ClusterStart::Result::Unreachable,
                    "cannot connect to NATS at " + RedactedUrls(settings.m_strUrls) + ": " + StatusText(status));
    }
    {
        std::lock_guard lock(state.mutex);
        // A callback may have run since the connect returned. If it has already reported a
        // disconnect, that state is newer and must not be overwritten.
        if (state.natsState == NatsState::Connecting) {
            state.natsState = NatsState::Connected;
            state.bOnline.store(true);
        }
    }
    jsOptions jsOpts;
    jsOptions_Init(&jsOpts);
    jsOpts.Wait = settings.m_nRequestTimeoutMs;
    status = natsConnection_JetStream(&state.pJs, state.pConnection, &jsOpts);
    if (status == NATS_OK) {
        // A context of its own, because the limit on unanswered publishes and the error handler
        // belong to the context. The limit of 1024 matches the size of a sweep batch, so a full
        // batch fits.
        jsOptions sweepOpts;
        jsOptions_Init(&sweepOpts);
        sweepOpts.Wait = settings.m_nRequestTimeoutMs;
        sweepOpts.PublishAsync.MaxPending = 1024;
        sweepOpts.PublishAsync.ErrHandler = &State::OnSweepError;
        status = natsConnection_JetStream(&state.pSweepJs, state.pConnection, &sweepOpts);
    }
    if (status == NATS_OK) {
        status = js_KeyValue(&state.pKv, state.pJs, settings.m_strBucket.c_str());
        if (status == NATS_NOT_FOUND) {
            kvConfig config;
            kvConfig_Init(&config);
            config.Bucket = settings.m_strBucket.c_str();
            // One record for each key is enough, as only the newest value is ever read. These
            // settings apply when the bucket is created here; one that exists already is used as
            // it stands.
            config.History = 1;
            config.Replicas = settings.m_nReplicas;
            config.StorageType = js_FileStorage;
            status = js_CreateKeyValue(&state.pKv, state.pJs, &config);
            // Another node may have created it at the same moment.
            if (status != NATS_OK)
                status = js_KeyValue(&state.pKv, state.pJs, settings.m_strBucket.c_str());
        }
    }
    if (status != NATS_OK)
        return fail(ClusterStart::Result::Unreachable,
                    "NATS key-value bucket " + settings.m_strBucket + " (is JetStream on?): " + StatusText(status));

    // A link address given as a port alone, such as ":7000", is completed with the local IP of the
    // NATS connection, an interface known to reach the network the nodes share. An IPv6 address
    // gets brackets, since its own colons would run into the port's. If the IP cannot be found,
    // the setting stays as it is.
    if (!state.strLinkAddress.empty() && state.strLinkAddress[0] == ':') {
        char* pszIp = nullptr;
        int nPort = 0;
        if (natsConnection_GetLocalIPAndPort(state.pConnection, &pszIp, &nPort) == NATS_OK && pszIp != nullptr) {
            const std::string strIp = pszIp;
            state.strLinkAddress =
                (strIp.find(':') != std::string::npos ? "[" + strIp + "]" : strIp) + state.strLinkAddress;
        }
        // libnats hands over a string the caller must free; null is fine here.
        free(pszIp);
    }

    // The node name: free, or its heartbeat stood still for a whole lease.
    const std::string strBeat = EncodeHeartbeat({settings.m_strNodeName, state.strLinkAddress, state.nStartMs, 1});
    uint64_t nRevision = 0;
    LastRecord seen = state.ReadLast(state.strHeartbeatKey);
    if (!seen.m_bRead)
        return fail(ClusterStart::Result::Unreachable, "NATS did not answer a read of the bucket");
    // The common case: no record or only a removal marker, and the create wins. If another node
    // creates it first, the create fails and the watching below begins.
    bool bTaken = !seen.m_bPresent && state.Create(state.strHeartbeatKey, strBeat, nRevision);
    if (!bTaken) {
        // Read again, since the failed create may mean that a record has appeared after the first
        // read.
        seen = state.ReadLast(state.strHeartbeatKey);
        const int64_t nFrom = state.Now();
        // With a lease of 6000 ms this polls each 250 ms for up to 6 s. A live holder with the
        // same lease renews each 2 s, so its revision should change about three times within that
        // span.
        const int nPollMs = std::clamp(settings.m_nLeaseMs / 10, 10, 250);
        // Also bounded on the steady clock, whatever the clock handed in does.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.m_nLeaseMs) +
                            std::chrono::milliseconds(settings.m_nStartTimeoutMs);
        while (state.Now() - nFrom < settings.m_nLeaseMs && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(nPollMs));
            const LastRecord now = state.ReadLast(state.strHeartbeatKey);
            if (!now.m_bRead)
                continue;
            // Two different revisions prove that someone is writing the heartbeat now, so the
            // start is refused without waiting out the lease.
            if (now.m_bPresent && seen.m_bPresent && now.m_nRevision != seen.m_nRevision)
                return fail(ClusterStart::Result::NameInUse,
                            "another node named " + settings.m_strNodeName + " is alive (its heartbeat changes)");
            if (!now.m_bPresent && state.Create(state.strHeartbeatKey, strBeat, nRevision)) {
                bTaken = true;
                break;
            }
            seen = now;
        }
        if (!bTaken) {
            // The update replaces exactly the revision that stood still. If the old holder renews
            // at the last moment, or two nodes have waited side by side, only the first write
            // succeeds and the other is told that the name is in use.
            if (!seen.m_bPresent || kvStore_Update(&nRevision, state.pKv, state.strHeartbeatKey.c_str(), strBeat.data(),
                                                   static_cast<int>(strBeat.size()), seen.m_nRevision) != NATS_OK)
                return fail(ClusterStart::Result::NameInUse,
                            "another node took the node name " + settings.m_strNodeName + " at the same time");
            state.Log(ClusterLogLevel::Warn, "cluster: took over the node name " + settings.m_strNodeName +
                                                 ", whose heartbeat had stood still for a lease");
        }
    }
    {
        // Before the threads start: the first renewal needs the revision just written, and the
        // counter goes on from the 1 sent in strBeat. UpdateAdmitting needs bStarted when the
        // watch catches up.
        std::lock_guard lock(state.mutex);
        state.nHeartbeatRevision = nRevision;
        state.nHeartbeatCounter = 1;
        state.bStarted = true;
    }
    state.workThread = std::thread([&state] { state.WorkLoop(); });
    state.watchThread = std::thread([&state] { state.WatchLoop(); });
    state.upkeepThread = std::thread([&state] { state.UpkeepLoop(); });
    state.beatThread = std::thread([&state] { state.BeatLoop(); });
    state.sweepThread = std::thread([&state] { state.SweepLoop(); });

    std::unique_lock lock(state.mutex);
    // On a timeout the threads go on running and are ended by the destructor.
    if (!state.startWake.wait_for(lock, std::chrono::milliseconds(settings.m_nStartTimeoutMs),
                                  [&state] { return state.book.CaughtUp(); }))
        return fail(ClusterStart::Result::Unreachable, "NATS did not deliver the bucket's state in time");
    state.Log(ClusterLogLevel::Info, "cluster: node " + settings.m_strNodeName + " joined through " +
                                         RedactedUrls(settings.m_strUrls) + ", links at " + state.strLinkAddress);
    return ClusterStart{};
}

// Blocks until the purges are answered or time out, and must come before the destructor to have an
// effect. A second call, or one before a successful claim of the node name, does nothing.
void CNatsDirectory::Leave()
{
    State& state = *m_pState;
    std::map<std::string, State::Grant> grants;
    uint64_t nHeartbeat = 0;
    {
        std::lock_guard lock(state.mutex);
        if (!state.bStarted || state.bLeaving)
            return;
        // Set before all else, because it keeps Beat and Reconcile from bringing back what is
        // purged below, and makes DoClaim give back a claim that succeeds late.
        state.bLeaving = true;
        state.UpdateAdmitting();
        // With granted empty, a Release that comes in from now on finds nothing and queues no
        // second purge.
        grants.swap(state.granted);
        nHeartbeat = state.nHeartbeatRevision;
        for (auto it = state.tickets.begin(); it != state.tickets.end();) {
            auto next = std::next(it);
            state.Answer(it->first, ClaimResult::Unavailable, 0);
            it = next;
        }
    }
    std::vector<PurgeAction> purges;
    // The current revision, not the order: a re-asserted record carries a newer revision, and a
    // purge naming the old one would be refused.
    for (const auto& [strKey, grant] : grants)
        purges.push_back({strKey, grant.m_nRevision});
    state.PurgeMany(purges);
    // A renewal may have been on its way as this began: the heartbeat's revision then is newer.
    if (!state.Purge(state.strHeartbeatKey, nHeartbeat)) {
        const LastRecord last = state.ReadLast(state.strHeartbeatKey);
        const std::optional<HeartbeatValue> value =
            last.m_bPresent ? DecodeHeartbeat(last.m_strValue) : std::optional<HeartbeatValue>();
        // Purged again only if the record is still this run's own. If another node has taken the
        // name, its heartbeat must stay.
        if (value && value->m_nStartMs == state.nStartMs && value->m_strLinkAddress == state.strLinkAddress)
            state.Purge(state.strHeartbeatKey, last.m_nRevision);
    }
    state.Log(ClusterLogLevel::Info, "cluster: left, " + std::to_string(grants.size()) + " names given back");
}

std::string CNatsDirectory::LinkAddress() const
{
    // Read without the mutex, as only the constructor and Start write it. Before Start it may
    // still be a port without a host.
    return m_pState->strLinkAddress;
}

ClusterMetrics CNatsDirectory::Metrics() const
{
    State& state = *m_pState;
    // One lock for the counters, the connection state and the member list, so the figures belong
    // to the same moment.
    std::lock_guard lock(state.mutex);
    ClusterMetrics metrics = state.metrics;
    metrics.m_natsState = state.natsState;
    metrics.m_bCanAdmit = state.bCanAdmit;
    for (const MemberView& view : state.book.Members(state.Now())) {
        ClusterMember member;
        member.m_strNode = view.m_strNode;
        member.m_strLinkAddress = view.m_strLinkAddress;
        member.m_nStartMs = view.m_nStartMs;
        member.m_bAlive = view.m_bAlive;
        member.m_bSelf = view.m_strNode == m_strNode;
        member.m_nSinceChangeMs = view.m_nSinceChangeMs;
        metrics.m_members.push_back(std::move(member));
    }
    return metrics;
}

// Returns at once; the answer comes through OnClaimAnswered, also for a refusal. Ticket numbers
// must be unique among open claims, since a second use would overwrite the first one's deadline.
void CNatsDirectory::Claim(uint64_t nTicket, const std::string& strName, int32_t nRole, int nDeadlineMs)
{
    State& state = *m_pState;
    std::lock_guard lock(state.mutex);
    // Entered before the admission check because Answer reports only tickets it can find. A
    // negative deadline counts as 0 and expires at the next upkeep pass.
    state.tickets[nTicket] = State::Ticket{state.Now() + std::max(0, nDeadlineMs), std::chrono::steady_clock::now()};
    if (!state.bCanAdmit || state.bStop)
        return state.Answer(nTicket, ClaimResult::Unavailable, 0);
    // The job refers to State directly and is owned by its queue, which the work thread, joined by
    // the destructor, alone empties.
    state.QueueWork([&state, nTicket, strName, nRole]() { state.DoClaim(nTicket, strName, nRole); });
    state.upkeepWake.notify_all();
}

void CNatsDirectory::Release(const std::string& strName, int32_t nRole, uint64_t nOrder)
{
    State& state = *m_pState;
    const std::string strKey = ClaimKey(nRole, strName);
    std::lock_guard lock(state.mutex);
    auto it = state.granted.find(strKey);
    // A release that names an older order is ignored, so a late one for an earlier claim cannot
    // drop the same name claimed again since.
    if (it == state.granted.end() || it->second.m_nOrder != nOrder)
        return;
    const uint64_t nRevision = it->second.m_nRevision;
    // Erased before the purge runs: should the purge fail, the record is one this node was not
    // granted, and the next reconciliation removes it.
    state.granted.erase(it);
    state.QueueWork([&state, strKey, nRevision]() { state.Purge(strKey, nRevision); });
}

bool CNatsDirectory::CanAdmit() const
{
    std::lock_guard lock(m_pState->mutex);
    // The flag last announced to the core, not a fresh check of the connection: in the grace after
    // a cut it is still true, although a claim made then is answered Unavailable.
    return m_pState->bCanAdmit;
}
