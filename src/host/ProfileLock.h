#pragma once
// One relay per profile. The profile is replaced as a whole on every write (a new file renamed over
// it), so a lock on the profile itself would be lost at the first write; the lock lives in a file
// beside it ("<profile>.lock") and is held for as long as this object lives.

#include <string>

class CProfileLock {
public:
    CProfileLock() = default;
    ~CProfileLock();
    CProfileLock(const CProfileLock&) = delete;
    CProfileLock& operator=(const CProfileLock&) = delete;

    // False when the lock is not ours: bInUse when another relay holds it, else strError says why
    // it could not be taken. strError names the profile in either case.
    bool Acquire(const std::string& strProfilePath, std::string& strError, bool& bInUse);

private:
    int m_nFd = -1;
};
