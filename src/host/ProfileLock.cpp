/*
 * Holds an exclusive flock through an open descriptor, so the lock ends when the descriptor is
 * closed or the process dies.
 */
#include "host/ProfileLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

CProfileLock::~CProfileLock()
{
    if (m_nFd >= 0)
        close(m_nFd);
}

bool CProfileLock::Acquire(const std::string& strProfilePath, std::string& strError, bool& bInUse)
{
    bInUse = false;
    const std::string strLock = strProfilePath + ".lock";
    const int fd = open(strLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        strError = "cannot open the profile's lock " + strLock + ": " + std::strerror(errno);
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        bInUse = errno == EWOULDBLOCK;
        strError =
            bInUse ? "the profile " + strProfilePath + " is in use by another vexa-relayd (" + strLock + " is locked)"
                   : "cannot lock " + strLock + ": " + std::strerror(errno);
        // Closed after errno is read, since close may change it.
        close(fd);
        return false;
    }
    // The earlier lock goes only once the new one is held; asking again for the same path reports
    // it in use, as flock treats separate opens as rivals.
    if (m_nFd >= 0)
        close(m_nFd);
    m_nFd = fd;
    return true;
}
