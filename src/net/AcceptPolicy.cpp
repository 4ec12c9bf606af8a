/*
 * Judges an address against the lists and counts the open connections of each source. Check copies
 * the list pointers under the policy's lock, searches them outside it, and takes a place under the
 * separate lock of the counts. The ticket gives that place back when its last copy goes. Replacing
 * a list affects later checks only: one under way finishes with the lists it picked up, and
 * tickets already given stay valid.
 */
#include "net/AcceptPolicy.h"

#include <utility>

const char* DescribeVerdict(AcceptVerdict verdict)
{
    switch (verdict) {
    case AcceptVerdict::Admit:
        return "admitted";
    case AcceptVerdict::Denied:
        return "on the deny list";
    case AcceptVerdict::NotAllowed:
        return "not on the allow list";
    case AcceptVerdict::TooManyFromAddress:
        return "too many connections from the address";
    }
    return "refused";
}

// One connection's place in its address's count, given back when the last owner lets go. It
// keeps the counts alive, so a connection closed after the policy has gone (at exit, say) still
// has something to count down.
struct CAcceptPolicy::Place {
    Place(std::shared_ptr<Counts> pCounts, const IpAddress& address) : m_pCounts(std::move(pCounts)), m_address(address)
    {
    }
    // An entry is erased at zero, so the map does not grow with every source ever seen. The lock
    // is released before the member m_pCounts is destroyed, which matters when this place is the
    // last owner of the mutex.
    ~Place()
    {
        std::lock_guard lock(m_pCounts->m_mutex);
        auto open = m_pCounts->m_open.find(m_address);
        if (open != m_pCounts->m_open.end() && --open->second == 0)
            m_pCounts->m_open.erase(open);
    }
    std::shared_ptr<Counts> m_pCounts;
    IpAddress m_address;
};

CAcceptPolicy::CAcceptPolicy(int nMaxPerAddress, SourcePrefix prefix)
    : m_nMaxPerAddress(nMaxPerAddress < 0 ? 0 : nMaxPerAddress),
      m_prefix(prefix)
{
}

void CAcceptPolicy::SetAllowList(std::shared_ptr<const CAccessList> pList)
{
    std::lock_guard lock(m_mutex);
    m_pAllow = std::move(pList);
}

void CAcceptPolicy::SetDenyList(std::shared_ptr<const CAccessList> pList)
{
    std::lock_guard lock(m_mutex);
    m_pDeny = std::move(pList);
}

void CAcceptPolicy::SetProxyFrom(std::shared_ptr<const CAccessList> pList, int nHeaderTimeoutMs)
{
    std::lock_guard lock(m_mutex);
    m_pProxyFrom = std::move(pList);
    m_nProxyHeaderTimeoutMs = nHeaderTimeoutMs;
}

bool CAcceptPolicy::ExpectsProxyHeaders() const
{
    std::lock_guard lock(m_mutex);
    return m_pProxyFrom != nullptr;
}

bool CAcceptPolicy::ExpectsProxyHeaderFrom(const IpAddress& address) const
{
    std::lock_guard lock(m_mutex);
    return m_pProxyFrom && m_pProxyFrom->Contains(address);
}

int CAcceptPolicy::ProxyHeaderTimeoutMs() const
{
    std::lock_guard lock(m_mutex);
    return m_nProxyHeaderTimeoutMs;
}

// The proxy list is left out because Check does not consult it.
bool CAcceptPolicy::IsActive() const
{
    std::lock_guard lock(m_mutex);
    return m_pAllow || m_pDeny || m_nMaxPerAddress > 0;
}

CAcceptPolicy::Decision CAcceptPolicy::Check(const IpAddress& address)
{
    // These copies keep the lists alive during the search even if a setter replaces them
    // meanwhile.
    std::shared_ptr<const CAccessList> pAllow, pDeny;
    {
        std::lock_guard lock(m_mutex);
        pAllow = m_pAllow;
        pDeny = m_pDeny;
    }
    // With no limit set, an admitted connection gets a null ticket, so callers must go by the
    // verdict.
    Decision decision;
    if (pDeny && pDeny->Contains(address))
        decision.m_verdict = AcceptVerdict::Denied;
    else if (pAllow && !pAllow->Contains(address))
        decision.m_verdict = AcceptVerdict::NotAllowed;
    else if (m_nMaxPerAddress > 0) {
        const IpAddress source = SourceOf(address, m_prefix);
        // Held from the comparison to the increment, so two threads cannot both take the last
        // place. With a limit of 2, a source's counts of 0 and 1 admit and 2 refuses.
        std::lock_guard lock(m_pCounts->m_mutex);
        size_t& nOpen = m_pCounts->m_open[source];
        if (nOpen >= static_cast<size_t>(m_nMaxPerAddress)) {
            if (nOpen == 0)
                m_pCounts->m_open.erase(source);
            decision.m_verdict = AcceptVerdict::TooManyFromAddress;
        } else {
            ++nOpen;
            decision.m_pTicket = std::make_shared<Place>(m_pCounts, source);
        }
    }
    // The verdict's number is the index, so another verdict needs a larger m_counts.
    m_counts[static_cast<int>(decision.m_verdict)].fetch_add(1, std::memory_order_relaxed);
    return decision;
}

// Places are taken only under a limit, so without one this returns 0.
size_t CAcceptPolicy::ConnectionsFrom(const IpAddress& address) const
{
    std::lock_guard lock(m_pCounts->m_mutex);
    auto open = m_pCounts->m_open.find(SourceOf(address, m_prefix));
    return open == m_pCounts->m_open.end() ? 0 : open->second;
}

uint64_t CAcceptPolicy::Count(AcceptVerdict verdict) const
{
    return m_counts[static_cast<int>(verdict)].load(std::memory_order_relaxed);
}
