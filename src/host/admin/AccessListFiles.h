#pragma once
// The daemon's allow and deny files: read at start, read again on request (SIGHUP) and whenever a
// file changes (checked once a second by its inode, size and modification time, which also sees
// a file replaced by rename, as editors and configuration tools do). A file that cannot be read
// or does not parse leaves the list in force as it was, and the log says why.
//
// After the start the files are read and parsed on a thread of their own and only the finished
// list is put in force on the event loop's thread: a deny list from a feed may hold a million
// lines, and reading it on the loop would hold up every peer meanwhile. Requests that come while
// a read runs are kept as one, done when it ends.

#include "net/AcceptPolicy.h"
#include "net/IoQueue.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class CAccessListFiles {
public:
    // bProblem: a file could not be read or did not parse (else it was read).
    using Log = std::function<void(bool bProblem, const std::string&)>;

    CAccessListFiles(CAcceptPolicy& policy, std::optional<std::string> strAllowFile,
                     std::optional<std::string> strDenyFile);
    ~CAccessListFiles();
    CAccessListFiles(const CAccessListFiles&) = delete;
    CAccessListFiles& operator=(const CAccessListFiles&) = delete;

    // Reads both files into the policy, on the calling thread (at start, before the loop runs).
    // On a failure strError says which file and why, and the policy is left as it was.
    bool Load(std::string& strError);
    // Reads again each file that changed since it was last read (bForce: each file), off the
    // event loop, and logs what happened once the lists are in force.
    void Reload(bool bForce);
    // Checks the files every nIntervalMs for changes.
    void Watch(int nIntervalMs, Log log);
    // Called on the event loop's thread each time a reload has ended (for tests).
    void SetReloadedCallback(std::function<void()> callback) { m_reloaded = std::move(callback); }

private:
    struct Stamp {
        dev_t m_nDevice = 0;
        ino_t m_nInode = 0;
        off_t m_nSize = -1;
        timespec m_modified{};
        bool operator==(const Stamp& other) const;
    };
    struct File {
        std::optional<std::string> m_strPath;
        std::optional<Stamp> m_stamp; // when last read
        bool m_bAllow = false;
        size_t m_nRanges = 0; // in the list read last
    };
    // One file's reading, done on any thread: what is needed goes in, what was found comes out.
    struct Reading {
        // In.
        File m_file;
        bool m_bForce = false;
        // Out.
        bool m_bSkipped = false; // unchanged
        std::optional<Stamp> m_stamp;
        std::shared_ptr<const CAccessList> m_pList; // null: not read, m_strError says why
        std::string m_strError;
    };
    static std::optional<Stamp> StampOf(const std::string& strPath);
    static void Read(Reading& reading);
    bool Apply(File& file, const Reading& reading);
    void StartReading(bool bForce);
    void OnRead();

    CAcceptPolicy& m_policy;
    File m_allow;
    File m_deny;
    Log m_log;
    QTimer m_timer;
    std::function<void()> m_reloaded;
    // The reading thread leaves what it found here and wakes the loop.
    std::thread m_reader;
    std::mutex m_readMutex;
    std::optional<std::vector<Reading>> m_read;
    CWakeFd m_readDone;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    bool m_bReading = false;
    std::optional<bool> m_nextForce; // a request that came while reading
};
