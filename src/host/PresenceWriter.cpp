#include "host/PresenceWriter.h"

#include "net/QuietThread.h"
#include "settings/ProfilePresence.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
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

void CPresenceWriter::SetReport(Report report)
{
    std::lock_guard lock(m_mutex);
    m_report = std::move(report);
}

PresenceHealth CPresenceWriter::Health() const
{
    std::lock_guard lock(m_mutex);
    return m_health;
}

bool CPresenceWriter::RetryNow()
{
    std::unique_lock lock(m_mutex);
    const uint64_t nTarget = m_nRetryRounds + 1;
    m_bRetryNow = true;
    m_wake.notify_one();
    m_done.wait(lock, [&] { return m_nRetryRounds >= nTarget; });
    return m_health.m_nWaiting == 0;
}

void CPresenceWriter::Run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        const auto ready = [&] { return m_bStop || !m_queue.empty() || m_bRetryNow; };
        if (m_waiting.empty())
            m_wake.wait(lock, ready);
        else
            m_wake.wait_for(lock, std::chrono::milliseconds(kRetryMs), ready);
        if (m_queue.empty() && m_waiting.empty() && m_bStop)
            return;
        const bool bRetryAsked = m_bRetryNow;
        m_bRetryNow = false;
        // What was refused goes first: it happened before anything queued since.
        std::vector<Operation> batch;
        batch.swap(m_waiting);
        const size_t nNew = m_queue.size();
        batch.insert(batch.end(), std::make_move_iterator(m_queue.begin()), std::make_move_iterator(m_queue.end()));
        m_queue.clear();
        lock.unlock();
        std::vector<Operation> refused = Apply(batch);
        lock.lock();
        m_waiting = std::move(refused);
        m_health.m_nWaiting = m_waiting.size();
        m_nWritten += nNew;
        if (bRetryAsked)
            ++m_nRetryRounds;
        m_done.notify_all();
        if (m_onWritten)
            m_onWritten();
        // One last try at the end, not a wait for a folder that may never be writable again.
        if (m_bStop && m_queue.empty())
            return;
    }
}

void CPresenceWriter::Note(bool bFailed, const std::string& strError)
{
    Report report;
    std::string strText;
    {
        std::lock_guard lock(m_mutex);
        if (bFailed) {
            ++m_health.m_nFailures;
            m_health.m_strLastError = strError;
            if (!m_health.m_bFailing) {
                report = m_report;
                strText = "cannot write the presence records to " + m_profile.Path() + ": " + strError +
                          "; trying again every " + std::to_string(kRetryMs / 1000) + " s";
            }
            m_health.m_bFailing = true;
        } else if (m_health.m_bFailing) {
            m_health.m_bFailing = false;
            report = m_report;
            strText = "the presence records in " + m_profile.Path() + " match the table again";
        }
    }
    if (report)
        report(bFailed, strText);
}

bool CPresenceWriter::RemoveLeftovers()
{
    Drain();
    std::lock_guard file(m_fileMutex);
    return CProfilePresence(m_profile).RemoveLeftovers();
}

// Drops what a later operation of the batch undoes: a write whose key is written again before the
// section is deleted takes the last value in its own place, and whatever went before a delete of
// its section goes. What is left is applied in order, so the file ends up exactly as if every
// operation had been applied one by one, section and key order included; and what waits for a
// retry stays bounded by the sections, however often their peers come and go meanwhile.
std::vector<CPresenceWriter::Operation> CPresenceWriter::Apply(std::vector<Operation>& batch)
{
    std::vector<Operation*> kept;
    std::map<std::string, std::map<PresenceRole, size_t>> writes; // per section: role -> index in kept
    std::map<std::string, size_t> deletes;                        // per section: its delete in kept
    for (Operation& op : batch) {
        std::map<PresenceRole, size_t>& section = writes[op.m_strSection];
        if (op.m_bDelete) {
            for (const auto& [role, nIndex] : section)
                kept[nIndex] = nullptr;
            section.clear();
            if (const auto it = deletes.find(op.m_strSection); it != deletes.end())
                kept[it->second] = nullptr;
            deletes[op.m_strSection] = kept.size();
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
    std::vector<Operation> refused;
    std::string strError;
    {
        std::lock_guard file(m_fileMutex);
        CProfilePresence presence(m_profile);
        for (const Operation* pOp : kept) {
            if (!pOp)
                continue;
            if (!refused.empty()) {
                refused.push_back(*pOp);
                continue;
            }
            errno = 0;
            const bool bDone = pOp->m_bDelete ? presence.Delete(pOp->m_strSection)
                                              : presence.Write(pOp->m_strSection, pOp->m_role, pOp->m_strName);
            if (!bDone) {
                strError = errno != 0 ? std::strerror(errno) : "the profile could not be replaced";
                refused.push_back(*pOp);
            }
        }
    }
    Note(!refused.empty(), strError);
    return refused;
}
