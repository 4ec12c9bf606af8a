#pragma once
// The presence records, written by a thread of their own: each write rewrites the profile file and
// syncs it, which takes milliseconds, and the core's thread must not wait for the disk while peers
// wait for it. Records are applied in the order the core gave them; whatever queued up while the
// thread was writing is applied as one batch, in which the operations on one section are
// coalesced to their net effect. The file itself is replaced atomically, as every profile write.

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

class CPresenceWriter : public CPresenceRecords {
public:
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
    // Operations queued so far, and of those the ones in the file; each only grows.
    uint64_t Queued() const { return m_nQueued.load(); }
    uint64_t Written() const { return m_nWritten.load(); }
    // Called on the writer's thread after each batch it has written.
    void SetOnWritten(std::function<void()> onWritten);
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
    void Apply(std::vector<Operation>& batch);

    CProfileFile& m_profile;
    std::mutex m_fileMutex;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::vector<Operation> m_queue;
    std::atomic<uint64_t> m_nQueued{0};  // operations queued so far
    std::atomic<uint64_t> m_nWritten{0}; // of those, applied
    std::function<void()> m_onWritten;
    bool m_bStop = false;
    std::thread m_thread; // last: starts once everything above is ready
};
