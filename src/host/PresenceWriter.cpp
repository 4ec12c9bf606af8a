#include "host/PresenceWriter.h"

#include "net/QuietThread.h"
#include "settings/ProfilePresence.h"

#include <utility>

CPresenceWriter::CPresenceWriter(CProfileFile& profile)
    : m_profile(profile),
      m_thread(StartQuietThread([this] { Run(); }))
{
}

CPresenceWriter::~CPresenceWriter()
{
    {
        std::lock_guard lock(m_mutex);
        m_bStop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void CPresenceWriter::WritePresence(const std::string& strSection, PresenceRole role, const std::string& strName)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back({false, strSection, role, strName});
        ++m_nQueued;
    }
    m_wake.notify_one();
}

void CPresenceWriter::DeletePresence(const std::string& strSection)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back({true, strSection, {}, {}});
        ++m_nQueued;
    }
    m_wake.notify_one();
}

void CPresenceWriter::SetOnWritten(std::function<void()> onWritten)
{
    std::lock_guard lock(m_mutex);
    m_onWritten = std::move(onWritten);
}

void CPresenceWriter::Drain()
{
    std::unique_lock lock(m_mutex);
    const uint64_t nTarget = m_nQueued;
    m_done.wait(lock, [&] { return m_nWritten >= nTarget; });
}

void CPresenceWriter::Run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_bStop || !m_queue.empty(); });
        if (m_queue.empty() && m_bStop)
            return;
        std::vector<Operation> batch;
        batch.swap(m_queue);
        lock.unlock();
        Apply(batch);
        lock.lock();
        m_nWritten += batch.size();
        m_done.notify_all();
        if (m_onWritten)
            m_onWritten();
    }
}

// Drops what a later operation of the batch undoes: a write whose key is written again before the
// section is deleted takes the last value in its own place, and writes followed by a delete of
// their section go. What is left is applied in order, so the file ends up exactly as if every
// operation had been applied one by one, section and key order included.
bool CPresenceWriter::RemoveLeftovers()
{
    Drain();
    std::lock_guard file(m_fileMutex);
    return CProfilePresence(m_profile).RemoveLeftovers();
}

void CPresenceWriter::Apply(std::vector<Operation>& batch)
{
    std::vector<Operation*> kept;
    std::map<std::string, std::map<PresenceRole, size_t>> writes; // per section: role -> index in kept
    for (Operation& op : batch) {
        std::map<PresenceRole, size_t>& section = writes[op.m_strSection];
        if (op.m_bDelete) {
            for (const auto& [role, nIndex] : section)
                kept[nIndex] = nullptr;
            section.clear();
            kept.push_back(&op);
            continue;
        }
        if (auto it = section.find(op.m_role); it != section.end()) {
            kept[it->second]->m_strName = std::move(op.m_strName);
            continue;
        }
        section.emplace(op.m_role, kept.size());
        kept.push_back(&op);
    }
    std::lock_guard file(m_fileMutex);
    CProfilePresence presence(m_profile);
    for (const Operation* pOp : kept) {
        if (!pOp)
            continue;
        if (pOp->m_bDelete)
            presence.DeletePresence(pOp->m_strSection);
        else
            presence.WritePresence(pOp->m_strSection, pOp->m_role, pOp->m_strName);
    }
}
