#pragma once
// The bytes of incomplete frames of all connections together. Each connection reports how many
// bytes its frame in progress holds; past the budget the connection with the largest incomplete
// frame is named, so that one peer cannot grow at the others' cost and many peers together cannot
// exhaust memory.

#include <cstddef>
#include <set>

class CTCPSocket;

class CFrameBudget {
public:
    explicit CFrameBudget(size_t nMaxBytes) : m_nMaxBytes(nMaxBytes) {}
    CFrameBudget(const CFrameBudget&) = delete;
    CFrameBudget& operator=(const CFrameBudget&) = delete;

    void Register(CTCPSocket* pSocket) { m_sockets.insert(pSocket); }
    void Unregister(CTCPSocket* pSocket) { m_sockets.erase(pSocket); }

    // A connection's frame in progress went from nOld to nNew bytes.
    void Change(size_t nOld, size_t nNew) { m_nTotal = m_nTotal - nOld + nNew; }
    bool IsOver() const { return m_nTotal > m_nMaxBytes; }
    // The registered connection with the largest incomplete frame (null when none has one).
    CTCPSocket* Largest() const;

    size_t TotalBytes() const { return m_nTotal; }
    size_t MaxBytes() const { return m_nMaxBytes; }

private:
    size_t m_nMaxBytes;
    size_t m_nTotal = 0;
    std::set<CTCPSocket*> m_sockets; // searched only when over the budget, which is rare
};
