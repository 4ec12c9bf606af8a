/*
 * Keeps a copy of the bucket in m_records and a summary of each node in m_nodes, and turns changes
 * into events and purges appended to a BookOutput. OnEntry applies one record and passes it to
 * SawLife, which renews the node's lease; OnTick finds the leases that ran out and hands those
 * nodes to Die. Die releases claims but leaves the records in place until their removal comes back
 * through OnEntry. A new watch calls BeginResync, then OnEntry for its entries, then OnCaughtUp,
 * and OnTick does nothing until then.
 */
#include "cluster/LeaseBook.h"

#include <algorithm>
#include <utility>

CLeaseBook::CLeaseBook(std::string strSelf, int64_t nLeaseMs) : m_strSelf(std::move(strSelf)), m_nLeaseMs(nLeaseMs)
{
}

ClusterClaim CLeaseBook::ClaimOf(const Record& record)
{
    ClusterClaim claim;
    claim.m_strName = record.m_strName;
    claim.m_nRole = record.m_nRole;
    claim.m_strNode = record.m_strNode;
    claim.m_nOrder = record.m_nRevision;
    return claim;
}

void CLeaseBook::OnEntry(const WatchEntry& entry, int64_t nNowMs, BookOutput& out)
{
    // Done before the key is looked at, so entries that are ignored below also move the mark
    // forward.
    m_nLastRevision = std::max(m_nLastRevision, entry.m_nRevision);
    const std::optional<RecordClass> recordClass = KeyClass(entry.m_strKey);
    if (!recordClass)
        return;
    auto it = m_records.find(entry.m_strKey);
    if (entry.m_bRemoved) {
        // A marker older than the record held belongs to an earlier write: with revision 12 held,
        // a removal at 9 changes nothing.
        if (it == m_records.end() || it->second.m_nRevision > entry.m_nRevision)
            return;
        // Copied now, because Remove erases the record.
        const bool bHeartbeat = it->second.m_class == RecordClass::Node;
        const std::string strNode = it->second.m_strNode;
        Remove(it, true, out);
        // A heartbeat is removed by its node leaving, or by a survivor that found it dead: either
        // way the node is gone now, here too, and what is left of it is purged.
        if (bHeartbeat && strNode != m_strSelf) {
            auto node = m_nodes.find(strNode);
            if (node != m_nodes.end() && !node->second.m_bDead)
                Die(strNode, node->second, nNowMs, out);
        }
        return;
    }
    if (it != m_records.end() && it->second.m_nRevision == entry.m_nRevision) {
        it->second.m_bConfirmed = true; // delivered again by a new watch: nothing changed
        return;
    }

    Record record;
    record.m_class = *recordClass;
    record.m_nRevision = entry.m_nRevision;
    std::string strLinkAddress;
    uint64_t nStartMs = 0;
    if (*recordClass == RecordClass::Node) {
        const std::optional<HeartbeatValue> value = DecodeHeartbeat(entry.m_strValue);
        // A key must be the one its value names; anything else was not written by a node.
        if (!value || RecordKey(RecordClass::Node, value->m_strNode) != entry.m_strKey)
            return;
        record.m_strNode = value->m_strNode;
        strLinkAddress = value->m_strLinkAddress;
        nStartMs = value->m_nStartMs;
    } else {
        const std::optional<ClaimValue> value = DecodeClaim(entry.m_strValue);
        // Role 0 must stand under a server key and any other role under a viewer key, and the name
        // must hash to this very key.
        if (!value || (value->m_nRole == 0) != (*recordClass == RecordClass::Server) ||
            RecordKey(*recordClass, value->m_strName) != entry.m_strKey)
            return;
        record.m_nRole = value->m_nRole;
        record.m_strNode = value->m_strNode;
        record.m_strName = value->m_strName;
    }
    // The old record goes first, so a claim that changes hands gives the release before the new
    // claim, and the old node's count drops. This may also erase a dead node's entry, so m_nodes
    // is looked up afterwards.
    if (it != m_records.end())
        Remove(it, false, out);
    const std::string strNode = record.m_strNode;
    const bool bSelf = strNode == m_strSelf;
    auto [inserted, bNew] = m_records.emplace(entry.m_strKey, std::move(record));
    (void)bNew;
    Node& node = m_nodes[strNode];
    ++node.m_nRecords;
    bool bMoved = false;
    if (*recordClass == RecordClass::Node) {
        node.m_strHeartbeatKey = entry.m_strKey;
        node.m_nStartMs = nStartMs;
        bMoved = node.m_strLinkAddress != strLinkAddress;
        node.m_strLinkAddress = strLinkAddress;
    } else if (bSelf) {
        out.m_bOwnRecordsChanged = true;
    } else {
        inserted->second.m_bReported = true;
        DirectoryEvent event;
        event.m_kind = DirectoryEvent::Kind::RemoteClaim;
        event.m_claim = ClaimOf(inserted->second);
        out.m_events.push_back(std::move(event));
    }
    // Called after m_bReported is set, or a node coming back to life would have this claim
    // reported twice.
    SawLife(strNode, nNowMs, out);
    // A plain renewal with the same address stays silent.
    if (*recordClass == RecordClass::Node && !bSelf && (bMoved || !node.m_bAnnounced))
        Announce(strNode, node, out);
}

void CLeaseBook::Remove(std::map<std::string, Record>::iterator it, bool bGone, BookOutput& out)
{
    const Record& record = it->second;
    const bool bSelf = record.m_strNode == m_strSelf;
    if (record.m_class == RecordClass::Node) {
        // Replaced by a newer one is not gone.
        if (bSelf && bGone)
            out.m_bOwnHeartbeatGone = true;
    } else if (bSelf) {
        out.m_bOwnRecordsChanged = true;
    } else if (record.m_bReported) {
        DirectoryEvent event;
        event.m_kind = DirectoryEvent::Kind::RemoteRelease;
        event.m_claim = ClaimOf(record);
        out.m_events.push_back(std::move(event));
    }
    // A copy, since record refers into the entry erased next.
    const std::string strNode = record.m_strNode;
    m_records.erase(it);
    auto node = m_nodes.find(strNode);
    if (node == m_nodes.end())
        return;
    --node->second.m_nRecords;
    // A dead node with nothing left in the bucket is forgotten.
    if (node->second.m_bDead && node->second.m_nRecords == 0)
        m_nodes.erase(node);
}

void CLeaseBook::SawLife(const std::string& strNode, int64_t nNowMs, BookOutput& out)
{
    Node& node = m_nodes[strNode];
    node.m_nLastChangeMs = nNowMs;
    if (!node.m_bDead)
        return;
    // Written again after it was found dead: it was cut off, not dead. What of its claims the
    // purges have not removed (they failed, or are still on the way) is its again, and reported
    // again; the others come as it re-asserts them.
    node.m_bDead = false;
    if (strNode == m_strSelf)
        return;
    // Die cleared m_bReported on these claims, so the flag tells which ones the core has been told
    // to release.
    for (auto& [strKey, record] : m_records) {
        if (record.m_strNode != strNode || record.m_class == RecordClass::Node || record.m_bReported)
            continue;
        record.m_bReported = true;
        DirectoryEvent event;
        event.m_kind = DirectoryEvent::Kind::RemoteClaim;
        event.m_claim = ClaimOf(record);
        out.m_events.push_back(std::move(event));
    }
    // The key stays in the node after its heartbeat record is removed, so the record itself is
    // looked up. A node that has come back with claims alone is not announced until its heartbeat
    // arrives.
    if (!node.m_strHeartbeatKey.empty() && m_records.count(node.m_strHeartbeatKey) != 0)
        Announce(strNode, node, out);
}

void CLeaseBook::Announce(const std::string& strNode, Node& node, BookOutput& out)
{
    node.m_bAnnounced = true;
    DirectoryEvent event;
    event.m_kind = DirectoryEvent::Kind::NodeUp;
    event.m_strNode = strNode;
    event.m_strLinkAddress = node.m_strLinkAddress;
    out.m_events.push_back(std::move(event));
}

// Events go out in order: a release for each reported claim, then NodeDown. Clearing m_bReported
// keeps Remove from releasing a claim again when its purge comes back through the watch.
void CLeaseBook::Die(const std::string& strNode, Node& node, int64_t nNowMs, BookOutput& out)
{
    node.m_bDead = true;
    ++out.m_nNodesFoundDead;
    for (auto& [strKey, record] : m_records) {
        if (record.m_strNode != strNode || !record.m_bReported)
            continue;
        record.m_bReported = false;
        DirectoryEvent event;
        event.m_kind = DirectoryEvent::Kind::RemoteRelease;
        event.m_claim = ClaimOf(record);
        out.m_events.push_back(std::move(event));
    }
    if (node.m_bAnnounced) {
        node.m_bAnnounced = false;
        DirectoryEvent event;
        event.m_kind = DirectoryEvent::Kind::NodeDown;
        event.m_strNode = strNode;
        out.m_events.push_back(std::move(event));
    }
    node.m_nLastPurgeMs = nNowMs;
    QueuePurges(strNode, out);
    // With no records left no later Remove would forget the node, so it is done here. The
    // reference node is invalid afterwards.
    if (node.m_nRecords == 0)
        m_nodes.erase(strNode);
}

void CLeaseBook::QueuePurges(const std::string& strNode, BookOutput& out) const
{
    // Takes the heartbeat as well as the claims, each with the revision held now.
    for (const auto& [strKey, record] : m_records)
        if (record.m_strNode == strNode)
            out.m_purges.push_back({strKey, record.m_nRevision});
}

void CLeaseBook::OnTick(int64_t nNowMs, BookOutput& out)
{
    if (!m_bCaughtUp)
        return;
    // Collected first, because Die may erase from m_nodes and would break the loop over it.
    std::vector<std::string> dying;
    for (auto& [strNode, node] : m_nodes) {
        if (strNode == m_strSelf)
            continue;
        if (!node.m_bDead) {
            // With a lease of 10000 and a last change at 50000, the node is alive at 59999 and
            // dead at 60000. A dead node's purges are then repeated every min(3333, 1000) = 1000
            // ms at the soonest.
            if (nNowMs - node.m_nLastChangeMs >= m_nLeaseMs)
                dying.push_back(strNode);
        } else if (nNowMs - node.m_nLastPurgeMs >= PurgeRetryMs()) {
            // The purges did not all arrive (the store failed them, or they are still on the
            // way): again, with the revisions seen now.
            node.m_nLastPurgeMs = nNowMs;
            QueuePurges(strNode, out);
        }
    }
    for (const std::string& strNode : dying)
        Die(strNode, m_nodes[strNode], nNowMs, out);
}

void CLeaseBook::Suspend()
{
    m_bCaughtUp = false;
}

void CLeaseBook::BeginResync()
{
    m_bCaughtUp = false;
    ++m_nGeneration;
    m_nLastRevision = 0;
    // Records are kept, not cleared, so claims that survive the break cause no release and new
    // claim. OnEntry confirms the ones delivered again.
    for (auto& [strKey, record] : m_records)
        record.m_bConfirmed = false;
}

void CLeaseBook::OnCaughtUp(int64_t nNowMs, BookOutput& out)
{
    for (auto it = m_records.begin(); it != m_records.end();) {
        // Taken before Remove, which erases the entry it points to.
        auto next = std::next(it);
        if (!it->second.m_bConfirmed)
            Remove(it, true, out);
        it = next;
    }
    // Nodes already found dead stay dead and get no new lease; a changed record brings them back
    // through SawLife.
    m_bCaughtUp = true;
    // Nothing of theirs could be seen while the watch was down: everyone starts a lease afresh.
    for (auto& [strNode, node] : m_nodes)
        if (!node.m_bDead)
            node.m_nLastChangeMs = nNowMs;
}

std::map<std::string, OwnRecord> CLeaseBook::OwnRecords() const
{
    std::map<std::string, OwnRecord> own;
    for (const auto& [strKey, record] : m_records)
        if (record.m_class != RecordClass::Node && record.m_strNode == m_strSelf)
            own.emplace(strKey, OwnRecord{record.m_nRevision, record.m_strName});
    return own;
}

std::vector<MemberView> CLeaseBook::Members(int64_t nNowMs) const
{
    std::vector<MemberView> members;
    for (const auto& [strNode, node] : m_nodes) {
        // A node known from its claims alone is left out until a heartbeat has been seen; this
        // node is listed once any record of its own has arrived.
        if (node.m_strHeartbeatKey.empty() && strNode != m_strSelf)
            continue;
        MemberView member;
        member.m_strNode = strNode;
        member.m_strLinkAddress = node.m_strLinkAddress;
        member.m_nStartMs = node.m_nStartMs;
        member.m_bAlive = !node.m_bDead;
        member.m_nSinceChangeMs = nNowMs - node.m_nLastChangeMs;
        members.push_back(std::move(member));
    }
    return members;
}

std::vector<ClusterClaim> CLeaseBook::RemoteClaims() const
{
    std::vector<ClusterClaim> claims;
    // The flag is set for claims of other nodes only, and Die clears it, so own claims, heartbeats
    // and the claims of dead nodes are left out.
    for (const auto& [strKey, record] : m_records)
        if (record.m_bReported)
            claims.push_back(ClaimOf(record));
    return claims;
}
