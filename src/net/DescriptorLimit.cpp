/*
 * Failures come back as text in the result: a failed read leaves both figures 0, a failed raise
 * still gives the limits read.
 */
#include "net/DescriptorLimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

DescriptorLimit RaiseDescriptorLimit()
{
    DescriptorLimit result;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        result.m_strError = std::string("getrlimit RLIMIT_NOFILE: ") + std::strerror(errno);
        return result;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        // Raised on a copy, so after a failed setrlimit the figures below are still those in
        // force.
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
        else
            result.m_strError = std::string("setrlimit RLIMIT_NOFILE: ") + std::strerror(errno);
    }
    result.m_nSoft = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
    result.m_nHard = limit.rlim_max == RLIM_INFINITY ? UINT64_MAX : limit.rlim_max;
    return result;
}
