#include "settings/ProfileFile.h"

#include "settings/LeadingInt.h"
#include "settings/ProfileText.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A text ends at its first NUL byte, as everywhere in the relay.
std::string_view UpToNul(std::string_view strText)
{
    return strText.substr(0, strText.find('\0'));
}

// The file cannot keep blanks around a name or a value: they are trimmed when it is read.
std::string TrimBlanks(std::string_view strText)
{
    const size_t nFirst = strText.find_first_not_of(" \t");
    if (nFirst == std::string_view::npos)
        return {};
    const size_t nLast = strText.find_last_not_of(" \t");
    return std::string(strText.substr(nFirst, nLast - nFirst + 1));
}

class CFileDescriptor {
public:
    explicit CFileDescriptor(int nFd) : m_nFd(nFd) {}
    ~CFileDescriptor()
    {
        if (m_nFd >= 0)
            ::close(m_nFd);
    }
    CFileDescriptor(const CFileDescriptor&) = delete;
    CFileDescriptor& operator=(const CFileDescriptor&) = delete;
    int Get() const { return m_nFd; }
    bool Close()
    {
        const int nFd = m_nFd;
        m_nFd = -1;
        return ::close(nFd) == 0;
    }

private:
    int m_nFd;
};

// Reads the whole file. An absent file is an empty profile; any other failure is reported, so
// that a write never replaces a profile it could not read with one that lacks its contents.
bool ReadWholeFile(const std::string& strPath, std::string& strData, bool& bExisted)
{
    strData.clear();
    bExisted = false;
    CFileDescriptor file(::open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.Get() < 0)
        return errno == ENOENT;
    bExisted = true;
    char buffer[8192];
    for (;;) {
        const ssize_t nRead = ::read(file.Get(), buffer, sizeof buffer);
        if (nRead < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (nRead == 0)
            return true;
        strData.append(buffer, static_cast<size_t>(nRead));
    }
}

bool WriteAll(int nFd, std::string_view strData)
{
    while (!strData.empty()) {
        const ssize_t nWritten = ::write(nFd, strData.data(), strData.size());
        if (nWritten < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        strData.remove_prefix(static_cast<size_t>(nWritten));
    }
    return true;
}

std::string DirectoryOf(const std::string& strPath)
{
    const size_t nSlash = strPath.rfind('/');
    if (nSlash == std::string::npos)
        return ".";
    if (nSlash == 0)
        return "/";
    return strPath.substr(0, nSlash);
}

// A profile reached through a symbolic link is replaced where it really lives, so the link stays.
std::string ReplacementTarget(const std::string& strPath)
{
    struct stat info {};
    if (::lstat(strPath.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
        return strPath;
    char resolved[PATH_MAX];
    if (::realpath(strPath.c_str(), resolved) == nullptr)
        return strPath;
    return resolved;
}

bool SameFile(const struct stat& left, const struct stat& right)
{
    return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

// A temporary file of ours, locked for as long as its writer lives: the lock is what tells a
// leftover of a dead relay (no lock) from the file another relay is writing right now.
int CreateLockedTemporary(const std::string& strTarget, std::string& strTemp)
{
    // A cleaner that found the file before our lock was taken may have removed its name; try
    // again with a new one. Three rounds are plenty for one cleaner at start-up.
    for (int nTry = 0; nTry < 3; ++nTry) {
        strTemp = strTarget + CProfileFile::kTemporaryInfix + "XXXXXX";
        const int nFd = ::mkostemp(strTemp.data(), O_CLOEXEC);
        if (nFd < 0)
            return -1;
        struct stat opened {};
        struct stat named {};
        if (::flock(nFd, LOCK_EX) == 0 && ::fstat(nFd, &opened) == 0 && ::lstat(strTemp.c_str(), &named) == 0 &&
            SameFile(opened, named))
            return nFd;
        ::close(nFd);
    }
    return -1;
}

// Writes the new contents to a temporary file in the same directory, flushes it to disk and renames
// it over the profile: readers and crashes see the old file or the new one, never a mixture. A
// crash between creating the temporary file and the rename leaves it behind, unlocked;
// RemoveLeftoverTemporaries removes it at the next start.
bool ReplaceFile(const std::string& strPath, std::string_view strData)
{
    const std::string strTarget = ReplacementTarget(strPath);

    // A new profile holds the enciphered password: owner only. mkostemp creates it that way.
    mode_t nMode = S_IRUSR | S_IWUSR;
    struct stat info {};
    if (::stat(strTarget.c_str(), &info) == 0)
        nMode = info.st_mode & 07777;

    std::string strTemp;
    CFileDescriptor temp(CreateLockedTemporary(strTarget, strTemp));
    if (temp.Get() < 0)
        return false;
    const bool bWritten = ::fchmod(temp.Get(), nMode) == 0 && WriteAll(temp.Get(), strData) && ::fsync(temp.Get()) == 0;
    // The rename happens while the lock is still held, so no cleaner can take the file for a
    // leftover between the flush and the rename.
    const bool bRenamed = bWritten && ::rename(strTemp.c_str(), strTarget.c_str()) == 0;
    if (!bRenamed)
        ::unlink(strTemp.c_str());
    temp.Close();
    if (!bRenamed)
        return false;

    // The rename itself reaches the disk with the directory.
    CFileDescriptor directory(::open(DirectoryOf(strTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.Get() >= 0)
        ::fsync(directory.Get());
    return true;
}

// The name mkostemp gives a temporary file of ours beside the profile: the profile's name, the
// infix, six letters or digits.
bool IsTemporaryName(std::string_view strName, std::string_view strProfileName)
{
    const std::string strPrefix = std::string(strProfileName) + CProfileFile::kTemporaryInfix;
    if (strName.size() != strPrefix.size() + 6 || !strName.starts_with(strPrefix))
        return false;
    for (const char ch : strName.substr(strPrefix.size())) {
        const bool bAlphanumeric = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
        if (!bAlphanumeric)
            return false;
    }
    return true;
}

// Loads the profile, lets change() edit its text (it returns false when it changed nothing) and
// replaces the file only then: an unchanged value costs no write and no flush to disk.
template <class Change> bool ModifyProfile(const std::string& strPath, Change change)
{
    std::string strOld;
    bool bExisted = false;
    if (!ReadWholeFile(strPath, strOld, bExisted))
        return false;
    CProfileText text(std::move(strOld));
    if (!change(text))
        return true;
    return ReplaceFile(strPath, text.Text());
}

std::optional<std::string> ReadValue(const std::string& strPath, std::string_view strSection, std::string_view strKey)
{
    std::string strData;
    bool bExisted = false;
    if (!ReadWholeFile(strPath, strData, bExisted))
        return std::nullopt;
    const CProfileText text(std::move(strData));
    const auto strValue = text.Find(CProfileFile::SafeSection(strSection), CProfileFile::SafeKey(strKey));
    if (!strValue)
        return std::nullopt;
    return std::string(*strValue);
}

} // namespace

CProfileFile::CProfileFile(std::string strPath) : m_strPath(std::move(strPath))
{
}

bool CProfileFile::Exists() const
{
    struct stat info {};
    return ::stat(m_strPath.c_str(), &info) == 0;
}

std::string CProfileFile::GetString(std::string_view strSection, std::string_view strKey) const
{
    return ReadValue(m_strPath, strSection, strKey).value_or(std::string());
}

int32_t CProfileFile::GetInt(std::string_view strSection, std::string_view strKey, int32_t nDefault) const
{
    const auto strValue = ReadValue(m_strPath, strSection, strKey);
    return strValue ? ParseLeadingInt(*strValue) : nDefault;
}

std::optional<std::vector<std::optional<std::string>>>
CProfileFile::GetStrings(std::string_view strSection, std::span<const std::string_view> keys) const
{
    std::string strData;
    bool bExisted = false;
    std::vector<std::optional<std::string>> values(keys.size());
    if (!ReadWholeFile(m_strPath, strData, bExisted))
        return values; // there, but unreadable: every key absent, as GetString has it
    if (!bExisted)
        return std::nullopt;
    const CProfileText text(std::move(strData));
    const std::string strSafeSection = SafeSection(strSection);
    for (size_t i = 0; i < keys.size(); ++i) {
        if (const auto strValue = text.Find(strSafeSection, SafeKey(keys[i])))
            values[i] = std::string(*strValue);
    }
    return values;
}

bool CProfileFile::WriteString(std::string_view strSection, std::string_view strKey, std::string_view strValue)
{
    const KeyValue value{strKey, strValue};
    return WriteStrings(strSection, std::span<const KeyValue>(&value, 1));
}

bool CProfileFile::WriteStrings(std::string_view strSection, std::span<const KeyValue> values)
{
    const std::string strSafeSection = SafeSection(strSection);
    std::vector<std::pair<std::string, std::string>> safeValues;
    for (const KeyValue& value : values) {
        safeValues.emplace_back(SafeKey(value.strKey), SafeValue(value.strValue));
        // A line without a key name reads as nothing, so such a value could never come back.
        if (safeValues.back().first.empty())
            return false;
    }
    return ModifyProfile(m_strPath, [&](CProfileText& text) {
        bool bChanged = false;
        for (const auto& [strKey, strValue] : safeValues)
            bChanged = text.Set(strSafeSection, strKey, strValue) || bChanged;
        return bChanged;
    });
}

bool CProfileFile::WriteInt(std::string_view strSection, std::string_view strKey, int32_t nValue)
{
    return WriteString(strSection, strKey, std::to_string(nValue));
}

bool CProfileFile::DeleteSection(std::string_view strSection)
{
    const std::string strSafeSection = SafeSection(strSection);
    return DeleteSections([&](std::string_view strName, const std::vector<std::string_view>&) {
        return CProfileText::SameName(strName, strSafeSection);
    });
}

bool CProfileFile::DeleteSections(const CProfileText::SectionTest& isDoomed)
{
    return ModifyProfile(m_strPath, [&](CProfileText& text) { return text.RemoveSections(isDoomed); });
}

int CProfileFile::RemoveLeftoverTemporaries() const
{
    const std::string strTarget = ReplacementTarget(m_strPath);
    const std::string strDirectory = DirectoryOf(strTarget);
    const size_t nSlash = strTarget.rfind('/');
    const std::string strProfileName = nSlash == std::string::npos ? strTarget : strTarget.substr(nSlash + 1);

    DIR* pDirectory = ::opendir(strDirectory.c_str());
    if (pDirectory == nullptr)
        return 0;
    std::vector<std::string> candidates;
    while (const dirent* pEntry = ::readdir(pDirectory)) {
        if (IsTemporaryName(pEntry->d_name, strProfileName))
            candidates.emplace_back(pEntry->d_name);
    }
    ::closedir(pDirectory);

    int nRemoved = 0;
    for (const std::string& strName : candidates) {
        const std::string strCandidate = strDirectory + "/" + strName;
        CFileDescriptor file(::open(strCandidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        struct stat named {};
        if (file.Get() < 0 || ::fstat(file.Get(), &opened) != 0 || !S_ISREG(opened.st_mode))
            continue;
        // A writer holds its lock until its rename: a file we can lock has no writer left.
        if (::flock(file.Get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        if (::lstat(strCandidate.c_str(), &named) == 0 && SameFile(opened, named) &&
            ::unlink(strCandidate.c_str()) == 0)
            ++nRemoved;
    }
    return nRemoved;
}

std::string CProfileFile::SafeValue(std::string_view strValue)
{
    std::string strSafe = TrimBlanks(UpToNul(strValue));
    for (char& ch : strSafe) {
        if (ch == '\r' || ch == '\n')
            ch = kReplacement;
    }
    return strSafe;
}

std::string CProfileFile::SafeSection(std::string_view strSection)
{
    std::string strSafe = TrimBlanks(UpToNul(strSection));
    for (char& ch : strSafe) {
        if (ch == '\r' || ch == '\n' || ch == ']')
            ch = kReplacement;
    }
    return strSafe;
}

std::string CProfileFile::SafeKey(std::string_view strKey)
{
    // A key line may start with blanks and signatures that are not part of its key.
    std::string strSafe = TrimBlanks(CProfileText::WithoutLeadingBlanks(UpToNul(strKey)));
    for (char& ch : strSafe) {
        if (ch == '\r' || ch == '\n' || ch == '=')
            ch = kReplacement;
    }
    // A line that starts with a comment mark or a section bracket is not a key.
    if (!strSafe.empty() && (strSafe[0] == ';' || strSafe[0] == '#' || strSafe[0] == '['))
        strSafe[0] = kReplacement;
    return strSafe;
}
