#pragma once
// Who may open a connection, decided at accept before anything is sent: the allow and deny lists
// and the limit of connections from one address. Safe to use from any thread: the lists are
// swapped whole under a lock, and each admitted connection holds a ticket that counts it against
// its address until the ticket is released.

#include "net/AccessList.h"
#include "net/SourcePrefix.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

enum class AcceptVerdict {
    Admit,
    Denied,            // on the deny list
    NotAllowed,        // an allow list is in force and does not hold the address
    TooManyFromAddress // the address already has the most connections allowed
};

const char* DescribeVerdict(AcceptVerdict verdict);

class CAcceptPolicy {
public:
    // nMaxPerAddress: the most connections open at once from one source (an address, or the
    // network of its prefix); 0 for no limit.
    explicit CAcceptPolicy(int nMaxPerAddress = 0, SourcePrefix prefix = {});

    // A null list: no such list (everyone allowed, nobody denied).
    void SetAllowList(std::shared_ptr<const CAccessList> pList);
    void SetDenyList(std::shared_ptr<const CAccessList> pList);
    // Connections from these addresses (a load balancer's) begin with a PROXY protocol header
    // naming the address they really came from, which is then the one the lists and the limit
    // judge. Null: none do. nHeaderTimeoutMs: how long the header may take to arrive.
    void SetProxyFrom(std::shared_ptr<const CAccessList> pList, int nHeaderTimeoutMs);

    // Released (destroyed) when its connection is closed; it may outlive the policy.
    using Ticket = std::shared_ptr<void>;
    struct Decision {
        AcceptVerdict m_verdict = AcceptVerdict::Admit;
        Ticket m_pTicket; // set only when admitted
    };
    // A deny entry wins over an allow entry for the same address.
    Decision Check(const IpAddress& address);

    // Whether Check can refuse anyone; without lists or a limit the accept path need not look.
    bool IsActive() const;
    bool ExpectsProxyHeaders() const;
    bool ExpectsProxyHeaderFrom(const IpAddress& address) const;
    int ProxyHeaderTimeoutMs() const;
    // The connections open from the address's source.
    size_t ConnectionsFrom(const IpAddress& address) const;
    int MaxPerAddress() const { return m_nMaxPerAddress; }

    // Refusals so far, by verdict (Admit counts admissions).
    uint64_t Count(AcceptVerdict verdict) const;

private:
    struct Counts {
        std::mutex m_mutex;
        std::map<IpAddress, size_t> m_open;
    };
    struct Place;

    const int m_nMaxPerAddress;
    const SourcePrefix m_prefix;
    mutable std::mutex m_mutex;
    std::shared_ptr<const CAccessList> m_pAllow;
    std::shared_ptr<const CAccessList> m_pDeny;
    std::shared_ptr<const CAccessList> m_pProxyFrom;
    int m_nProxyHeaderTimeoutMs = 0;
    std::shared_ptr<Counts> m_pCounts = std::make_shared<Counts>();
    std::atomic<uint64_t> m_counts[4] = {};
};
