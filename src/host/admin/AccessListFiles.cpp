/*
 * Reads the allow and deny files into lists and hands them to the accept policy. Load does so on
 * the calling thread; Reload copies the state of each configured file into a Reading, lets a
 * thread fill these copies, and OnRead applies them once the wake descriptor fires. Since the
 * thread works on copies, m_allow and m_deny need no lock, and the mutex covers only the handover
 * in m_read. m_bReading keeps a second read from starting before the first has been taken over.
 */
#include "host/admin/AccessListFiles.h"

#include "net/QuietThread.h"
#include "support/RegularFile.h"

#include <sys/stat.h>

#include <vector>

namespace {

// A list file is text typed by an operator or taken from a feed; one much larger than this is a
// mistake, not a list to hold in memory.
constexpr size_t kMaxListFileBytes = 16 * 1024 * 1024;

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
    m_readNotifier = std::make_unique<QSocketNotifier>(m_readDone.Fd(), QSocketNotifier::Read);
    QObject::connect(m_readNotifier.get(), &QSocketNotifier::activated, [this] { OnRead(); });
}

CAccessListFiles::~CAccessListFiles()
{
    // The thread uses this object's members, and destroying a std::thread that is still joinable
    // ends the program, so a running read is waited for.
    if (m_reader.joinable())
        m_reader.join();
}

std::optional<CAccessListFiles::Stamp> CAccessListFiles::StampOf(const std::string& strPath)
{
    struct stat status {};
    if (::stat(strPath.c_str(), &status) != 0)
        return std::nullopt;
    return Stamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

void CAccessListFiles::Read(Reading& reading)
{
    const File& file = reading.m_file;
    const std::string strWhich = file.m_bAllow ? "allow" : "deny";
    const std::string& strPath = *file.m_strPath;
    // What the path names now, for the change check (a symbolic link followed, as the open does).
    reading.m_stamp = StampOf(strPath);
    // Both stamps must exist to count as unchanged: a file seen for the first time, or one that
    // has come back, is read.
    if (!reading.m_bForce && reading.m_stamp && file.m_stamp && *reading.m_stamp == *file.m_stamp) {
        reading.m_bSkipped = true;
        return;
    }
    // A file gone for good is reported once, not on every check.
    if (!reading.m_bForce && !reading.m_stamp && !file.m_stamp) {
        reading.m_bSkipped = true;
        return;
    }
    std::string strWhy;
    const auto text = ReadRegularFile(strPath, kMaxListFileBytes, strWhy);
    if (!text) {
        reading.m_strError = "cannot read the " + strWhich + " file " + strPath + ": " + strWhy;
        return;
    }
    // Stamped from what was read: a change made after the open is seen on the next check.
    const struct stat& status = text->m_status;
    reading.m_stamp = Stamp{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
    auto list = CAccessList::Parse(text->m_strText, strWhy);
    if (!list) {
        reading.m_strError = "the " + strWhich + " file " + strPath + ", " + strWhy;
        return;
    }
    reading.m_pList = std::make_shared<const CAccessList>(std::move(*list));
}

bool CAccessListFiles::Apply(File& file, const Reading& reading)
{
    // Not read: keep what is in force, and try again when the file changes.
    file.m_stamp = reading.m_stamp;
    if (!reading.m_pList)
        return false;
    if (file.m_bAllow)
        m_policy.SetAllowList(reading.m_pList);
    else
        m_policy.SetDenyList(reading.m_pList);
    file.m_nRanges = reading.m_pList->RangeCount();
    return true;
}

bool CAccessListFiles::Load(std::string& strError)
{
    for (File* pFile : {&m_allow, &m_deny}) {
        if (!pFile->m_strPath)
            continue;
        Reading reading;
        reading.m_file = *pFile;
        // Forced, so Read cannot skip the file, and a null list afterwards always means an error
        // with its text set.
        reading.m_bForce = true;
        Read(reading);
        if (!reading.m_pList) {
            strError = reading.m_strError;
            return false;
        }
        Apply(*pFile, reading);
    }
    return true;
}

void CAccessListFiles::Reload(bool bForce)
{
    if (!m_allow.m_strPath && !m_deny.m_strPath)
        return;
    if (m_bReading) {
        // Requests merge to the stronger one: unforced then forced gives forced. An empty optional
        // means that nothing waits, which differs from a waiting unforced request.
        m_nextForce = m_nextForce.value_or(false) || bForce;
        return;
    }
    StartReading(bForce);
}

void CAccessListFiles::StartReading(bool bForce)
{
    // Assigning a new thread over one still joinable would end the program.
    if (m_reader.joinable())
        m_reader.join(); // ended already: it has handed its result over
    std::vector<Reading> readings;
    for (const File* pFile : {&m_allow, &m_deny}) {
        if (!pFile->m_strPath)
            continue;
        readings.emplace_back();
        readings.back().m_file = *pFile;
        readings.back().m_bForce = bForce;
    }
    m_bReading = true;
    m_reader = StartQuietThread([this, readings = std::move(readings)]() mutable {
        for (Reading& reading : readings)
            Read(reading);
        {
            const std::lock_guard<std::mutex> lock(m_readMutex);
            m_read = std::move(readings);
        }
        // Signalled only after the result is stored and the lock released, so the loop finds
        // m_read filled when it wakes.
        m_readDone.Signal();
    });
}

void CAccessListFiles::OnRead()
{
    m_readDone.Drain();
    std::vector<Reading> readings;
    {
        const std::lock_guard<std::mutex> lock(m_readMutex);
        if (!m_read)
            return;
        readings = std::move(*m_read);
        m_read.reset();
    }
    for (const Reading& reading : readings) {
        // A skipped reading has no list and no error text; passed on, it would be logged as a
        // problem.
        if (reading.m_bSkipped)
            continue;
        // The reading holds only a copy of the file's state, so its flag picks the member to
        // update.
        File& file = reading.m_file.m_bAllow ? m_allow : m_deny;
        const bool bRead = Apply(file, reading);
        if (!m_log)
            continue;
        if (bRead)
            m_log(false, "read the " + std::string(file.m_bAllow ? "allow" : "deny") + " file " + *file.m_strPath +
                             ": " + std::to_string(file.m_nRanges) + " address(es) and range(s)");
        else
            m_log(true, reading.m_strError + "; the list in force is unchanged");
    }
    m_bReading = false;
    if (m_nextForce) {
        // Taken out and cleared before the next read starts, or the same request would be repeated
        // after each read.
        const bool bForce = *m_nextForce;
        m_nextForce.reset();
        StartReading(bForce);
    }
    if (m_reloaded)
        m_reloaded();
}

void CAccessListFiles::Watch(int nIntervalMs, Log log)
{
    m_log = std::move(log);
    m_timer.start(nIntervalMs);
}
