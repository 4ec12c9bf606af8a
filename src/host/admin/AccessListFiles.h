#pragma once
// The daemon's allow and deny files: read at start, read again on request (SIGHUP) and whenever a
// file changes (checked once a second by its inode, size and modification time, which also sees
// a file replaced by rename, as editors and configuration tools do). A file that cannot be read
// or does not parse leaves the list in force as it was, and the log says why.

#include "net/AcceptPolicy.h"

#include <QTimer>

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>

class CAccessListFiles {
public:
    // bProblem: a file could not be read or did not parse (else it was read).
    using Log = std::function<void(bool bProblem, const std::string&)>;

    CAccessListFiles(CAcceptPolicy& policy, std::optional<std::string> strAllowFile,
                     std::optional<std::string> strDenyFile);

    // Reads both files into the policy. On a failure strError says which file and why, and the
    // policy is left as it was.
    bool Load(std::string& strError);
    // Reads again each file that changed since it was last read (bForce: each file) and logs what
    // happened.
    void Reload(bool bForce);
    // Checks the files every nIntervalMs for changes.
    void Watch(int nIntervalMs, Log log);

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
    static std::optional<Stamp> StampOf(const std::string& strPath);
    bool LoadFile(File& file, std::string& strError);

    CAcceptPolicy& m_policy;
    File m_allow;
    File m_deny;
    Log m_log;
    QTimer m_timer;
};
