#pragma once
// The presence records, written by a thread of their own: each write rewrites the profile file and
// syncs it, which takes milliseconds, and the core's thread must not wait for the disk while peers
// wait for it. Records are applied in the order the core gave them; whatever queued up while the
// thread was writing is applied as one batch, in which the operations on one section are
// coalesced to their net effect. The file itself is replaced atomically, as every profile write.
//
// A write the profile refuses (its folder read-only, the disk full) does not hold anything up: the
// operations from the failed one on are kept, coalesced with what comes later, and tried again
// every kRetryMs until the file takes them, so the records end up matching the table. Each run of
// failures is reported once when it begins and once when it ends.

#include "relay/PresenceRecords.h"
#include "settings/ProfileFile.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How the records are doing, for /metrics and /status.
struct PresenceHealth {
    bool m_bFailing = false;    // some records in the file do not match the table
    uint64_t m_nFailures = 0;   // writes the profile refused, in all
    size_t m_nWaiting = 0;      // operations waiting to be tried again
    std::string m_strLastError; // why the last refused write failed
};

class CPresenceWriter : public CPresenceRecords {
public:
    static constexpr int kRetryMs = 1000;

    explicit CPresenceWriter(CProfileFile& profile);
    // Waits until everything queued is written.
    ~CPresenceWriter() override;

    CPresenceWriter(const CPresenceWriter&) = delete;
    CPresenceWriter& operator=(const CPresenceWriter&) = delete;

    void WritePresence(const std::string& strSection, PresenceRole role, const std::string& strName) override;
    void DeletePresence(const std::string& strSection) override;

    // Returns once everything queued before the call is in the file.
    void Drain();
    // After what is queued, removes the records that a relay which ended without its departures
    // left behind (CProfilePresence::RemoveLeftovers); returns whether there were any.
    bool RemoveLeftovers();
    // Operations queued so far, and of those the ones handled (in the file, or waiting to be tried
    // again); each only grows.
    uint64_t Queued() const { return m_nQueued.load(); }
    uint64_t Written() const { return m_nWritten.load(); }
    // Called on the writer's thread after each batch it has written.
    void SetOnWritten(std::function<void()> onWritten);
    // Called on the writer's thread when a run of failed writes begins (bFailed, with the reason)
    // and when the records are in the file again.
    using Report = std::function<void(bool bFailed, const std::string& strText)>;
    void SetReport(Report report);
    PresenceHealth Health() const;
    // Tries the waiting operations now instead of at the next retry and returns once that is
    // done: whether nothing waits any more.
    bool RetryNow();
    // Held while the file is written; whoever else touches the profile holds it too.
    std::mutex& FileMutex() { return m_fileMutex; }

private:
    struct Operation {
        bool m_bDelete = false;
        std::string m_strSection;
        PresenceRole m_role = PresenceRole::Server;
        std::string m_strName;
    };
    void Run();
    // Applies what is left of the batch once coalesced; returns the operations from the first one
    // the profile refused on.
    std::vector<Operation> Apply(std::vector<Operation>& batch);
    void Note(bool bFailed, const std::string& strError);

    CProfileFile& m_profile;
    std::mutex m_fileMutex;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::vector<Operation> m_queue;
    std::atomic<uint64_t> m_nQueued{0};  // operations queued so far
    std::atomic<uint64_t> m_nWritten{0}; // of those, applied
    std::function<void()> m_onWritten;
    Report m_report;
    std::vector<Operation> m_waiting; // refused, to be tried again; only the writer's thread
    PresenceHealth m_health;          // under m_mutex
    bool m_bRetryNow = false;
    uint64_t m_nRetryRounds = 0;
    bool m_bStop = false;
    std::thread m_thread; // last: starts once everything above is ready
};
