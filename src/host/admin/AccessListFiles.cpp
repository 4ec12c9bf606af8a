#include "host/admin/AccessListFiles.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace {

// A list file is text typed by an operator; one much larger than this is a mistake (or a device),
// not a list to hold in memory.
constexpr off_t kMaxListFileBytes = 16 * 1024 * 1024;

} // namespace

bool CAccessListFiles::Stamp::operator==(const Stamp& other) const
{
    return m_nDevice == other.m_nDevice && m_nInode == other.m_nInode && m_nSize == other.m_nSize &&
           m_modified.tv_sec == other.m_modified.tv_sec && m_modified.tv_nsec == other.m_modified.tv_nsec;
}

CAccessListFiles::CAccessListFiles(CAcceptPolicy& policy, std::optional<std::string> strAllowFile,
                                   std::optional<std::string> strDenyFile)
    : m_policy(policy)
{
    m_allow.m_strPath = std::move(strAllowFile);
    m_allow.m_bAllow = true;
    m_deny.m_strPath = std::move(strDenyFile);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Reload(false); });
}

std::optional<CAccessListFiles::Stamp> CAccessListFiles::StampOf(const std::string& strPath)
{
    struct stat status {};
    if (::stat(strPath.c_str(), &status) != 0)
        return std::nullopt;
    return Stamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

bool CAccessListFiles::LoadFile(File& file, std::string& strError)
{
    const std::string strWhich = file.m_bAllow ? "allow" : "deny";
    const std::string& strPath = *file.m_strPath;
    // Stamped before reading: a change made while we read is seen on the next check.
    const auto stamp = StampOf(strPath);
    std::ifstream in(strPath, std::ios::binary);
    if (!stamp || !in) {
        strError = "cannot read the " + strWhich + " file " + strPath;
        return false;
    }
    if (stamp->m_nSize > kMaxListFileBytes) {
        strError =
            "the " + strWhich + " file " + strPath + " is larger than " + std::to_string(kMaxListFileBytes) + " bytes";
        return false;
    }
    const std::string strText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        strError = "cannot read the " + strWhich + " file " + strPath;
        return false;
    }
    std::string strWhy;
    auto list = CAccessList::Parse(strText, strWhy);
    if (!list) {
        strError = "the " + strWhich + " file " + strPath + ", " + strWhy;
        return false;
    }
    auto pList = std::make_shared<const CAccessList>(std::move(*list));
    if (file.m_bAllow)
        m_policy.SetAllowList(pList);
    else
        m_policy.SetDenyList(pList);
    file.m_stamp = stamp;
    file.m_nRanges = pList->RangeCount();
    return true;
}

bool CAccessListFiles::Load(std::string& strError)
{
    for (File* pFile : {&m_allow, &m_deny}) {
        if (pFile->m_strPath && !LoadFile(*pFile, strError))
            return false;
    }
    return true;
}

void CAccessListFiles::Reload(bool bForce)
{
    for (File* pFile : {&m_allow, &m_deny}) {
        if (!pFile->m_strPath)
            continue;
        const auto stamp = StampOf(*pFile->m_strPath);
        if (!bForce && stamp && pFile->m_stamp && *stamp == *pFile->m_stamp)
            continue;
        // A file gone for good is reported once, not on every check.
        if (!bForce && !stamp && !pFile->m_stamp)
            continue;
        std::string strError;
        if (LoadFile(*pFile, strError)) {
            if (m_log)
                m_log(false, "read the " + std::string(pFile->m_bAllow ? "allow" : "deny") + " file " +
                                 *pFile->m_strPath + ": " + std::to_string(pFile->m_nRanges) +
                                 " address(es) and range(s)");
        } else {
            // Not read: keep what is in force, and try again when the file changes.
            pFile->m_stamp = stamp;
            if (m_log)
                m_log(true, strError + "; the list in force is unchanged");
        }
    }
}

void CAccessListFiles::Watch(int nIntervalMs, Log log)
{
    m_log = std::move(log);
    m_timer.start(nIntervalMs);
}
