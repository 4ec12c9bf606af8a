#include "settings/ProfileFile.h"

#include "settings/LeadingInt.h"

#include <SimpleIni.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr std::string_view kUtf8Signature = "\xEF\xBB\xBF";

// A text ends at its first NUL byte, as everywhere in the relay.
std::string_view UpToNul(std::string_view strText)
{
    return strText.substr(0, strText.find('\0'));
}

// The file cannot keep blanks around a name: they are trimmed when it is read.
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
    // Closes now so that the caller sees a failing close (a late write error).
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

// Writes the new contents to a temporary file in the same directory, flushes it to disk and renames
// it over the profile: readers and crashes see the old file or the new one, never a mixture.
bool ReplaceFile(const std::string& strPath, std::string_view strData)
{
    const std::string strTarget = ReplacementTarget(strPath);

    // A new profile holds the enciphered password: owner only. mkostemp creates it that way.
    mode_t nMode = S_IRUSR | S_IWUSR;
    struct stat info {};
    if (::stat(strTarget.c_str(), &info) == 0)
        nMode = info.st_mode & 07777;

    std::string strTemp = strTarget + ".XXXXXX";
    CFileDescriptor temp(::mkostemp(strTemp.data(), O_CLOEXEC));
    if (temp.Get() < 0)
        return false;
    const bool bWritten = ::fchmod(temp.Get(), nMode) == 0 && WriteAll(temp.Get(), strData) &&
                          ::fsync(temp.Get()) == 0;
    if (!temp.Close() || !bWritten || ::rename(strTemp.c_str(), strTarget.c_str()) != 0) {
        ::unlink(strTemp.c_str());
        return false;
    }

    // The rename itself reaches the disk with the directory.
    CFileDescriptor directory(::open(DirectoryOf(strTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.Get() >= 0)
        ::fsync(directory.Get());
    return true;
}

// Case-insensitive names, no quoting and no multi-line values, so that every line means what it
// says. Repeated keys are kept; the first one is the one read, and a write replaces them all.
void Configure(CSimpleIniA& ini)
{
    ini.SetUnicode(false);
    ini.SetMultiKey(true);
    ini.SetMultiLine(false);
    ini.SetQuotes(false);
    ini.SetAllowKeyOnly(false);
    ini.SetSpaces(false);
}

// The parser keeps a comment only with the file's start or with the section or key that follows
// it. Comment lines after the last section or key, and a file of nothing but comments, are
// carried around it here so that a rewrite keeps them too.
struct ProfileText {
    bool bSignature = false; // a UTF-8 signature at the start, written back as it was
    std::string_view strHead; // a profile of comments only: all of it
    std::string_view strBody; // what the parser reads
    std::string_view strTail; // comment lines after the last section or key
};

bool IsCommentOrBlankLine(std::string_view strLine)
{
    const size_t nFirst = strLine.find_first_not_of(" \t\r\n");
    return nFirst == std::string_view::npos || strLine[nFirst] == ';' || strLine[nFirst] == '#';
}

ProfileText SplitProfile(std::string_view strData)
{
    ProfileText text;
    if (strData.starts_with(kUtf8Signature)) {
        text.bSignature = true;
        strData.remove_prefix(kUtf8Signature.size());
    }

    // End of the last line that is not a comment or blank.
    size_t nBodyEnd = 0;
    bool bTailHasComment = false;
    for (size_t nStart = 0; nStart < strData.size();) {
        size_t nEnd = strData.find('\n', nStart);
        nEnd = nEnd == std::string_view::npos ? strData.size() : nEnd + 1;
        const std::string_view strLine = strData.substr(nStart, nEnd - nStart);
        if (!IsCommentOrBlankLine(strLine)) {
            nBodyEnd = nEnd;
            bTailHasComment = false;
        } else if (strLine.find_first_not_of(" \t\r\n") != std::string_view::npos) {
            bTailHasComment = true;
        }
        nStart = nEnd;
    }

    if (nBodyEnd == 0) {
        text.strHead = strData;
        return text;
    }
    text.strBody = strData.substr(0, nBodyEnd);
    if (bTailHasComment)
        text.strTail = strData.substr(nBodyEnd);
    return text;
}

bool LoadProfile(const std::string& strPath, CSimpleIniA& ini, std::string& strData, bool& bExisted)
{
    Configure(ini);
    if (!ReadWholeFile(strPath, strData, bExisted))
        return false;
    const ProfileText text = SplitProfile(strData);
    return ini.LoadData(text.strBody.data(), text.strBody.size()) >= 0;
}

// Loads the profile, lets change() alter it (it returns false when it changed nothing) and
// replaces the file when its text is different.
template <class Change>
bool ModifyProfile(const std::string& strPath, Change change)
{
    CSimpleIniA ini;
    std::string strOld;
    bool bExisted = false;
    if (!LoadProfile(strPath, ini, strOld, bExisted))
        return false;
    if (!change(ini))
        return true;

    std::string strSections;
    if (ini.Save(strSections, false) < 0)
        return false;

    const ProfileText text = SplitProfile(strOld);
    std::string strNew;
    if (text.bSignature)
        strNew += kUtf8Signature;
    strNew += text.strHead;
    if (!text.strHead.empty() && !strSections.empty()) {
        if (!text.strHead.ends_with('\n'))
            strNew += '\n';
        strNew += '\n';
    }
    strNew += strSections;
    strNew += text.strTail;

    if (bExisted && strNew == strOld)
        return true;
    return ReplaceFile(strPath, strNew);
}

} // namespace

CProfileFile::CProfileFile(std::string strPath) : m_strPath(std::move(strPath)) {}

bool CProfileFile::Exists() const
{
    struct stat info {};
    return ::stat(m_strPath.c_str(), &info) == 0;
}

std::string CProfileFile::GetString(std::string_view strSection, std::string_view strKey) const
{
    CSimpleIniA ini;
    std::string strData;
    bool bExisted = false;
    if (!LoadProfile(m_strPath, ini, strData, bExisted))
        return {};
    const char* pszValue = ini.GetValue(SafeSection(strSection).c_str(), SafeKey(strKey).c_str(), nullptr);
    return pszValue != nullptr ? std::string(pszValue) : std::string();
}

int32_t CProfileFile::GetInt(std::string_view strSection, std::string_view strKey, int32_t nDefault) const
{
    CSimpleIniA ini;
    std::string strData;
    bool bExisted = false;
    if (!LoadProfile(m_strPath, ini, strData, bExisted))
        return nDefault;
    const char* pszValue = ini.GetValue(SafeSection(strSection).c_str(), SafeKey(strKey).c_str(), nullptr);
    return pszValue != nullptr ? ParseLeadingInt(pszValue) : nDefault;
}

bool CProfileFile::WriteString(std::string_view strSection, std::string_view strKey, std::string_view strValue)
{
    const std::string strSafeSection = SafeSection(strSection);
    const std::string strSafeKey = SafeKey(strKey);
    const std::string strSafeValue = SafeValue(strValue);
    // A line without a key name reads as nothing, so such a value could never come back.
    if (strSafeKey.empty())
        return false;
    return ModifyProfile(m_strPath, [&](CSimpleIniA& ini) {
        const char* pszOld = ini.GetValue(strSafeSection.c_str(), strSafeKey.c_str(), nullptr);
        if (pszOld != nullptr && strSafeValue == pszOld)
            return false;
        // Replacing a key removes it first; keep the spelling the file already uses for it.
        std::string strStoredKey = strSafeKey;
        CSimpleIniA::TNamesDepend keys;
        ini.GetAllKeys(strSafeSection.c_str(), keys);
        const SI_NoCase<char> less;
        for (const CSimpleIniA::Entry& key : keys) {
            if (!less(key.pItem, strSafeKey.c_str()) && !less(strSafeKey.c_str(), key.pItem)) {
                strStoredKey = key.pItem;
                break;
            }
        }
        return ini.SetValue(strSafeSection.c_str(), strStoredKey.c_str(), strSafeValue.c_str(), nullptr, true) >= 0;
    });
}

bool CProfileFile::WriteInt(std::string_view strSection, std::string_view strKey, int32_t nValue)
{
    return WriteString(strSection, strKey, std::to_string(nValue));
}

bool CProfileFile::DeleteSection(std::string_view strSection)
{
    const std::string strSafeSection = SafeSection(strSection);
    return ModifyProfile(m_strPath, [&](CSimpleIniA& ini) {
        return ini.Delete(strSafeSection.c_str(), nullptr);
    });
}

std::string CProfileFile::SafeValue(std::string_view strValue)
{
    std::string strSafe(UpToNul(strValue));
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
    std::string strSafe = TrimBlanks(UpToNul(strKey));
    for (char& ch : strSafe) {
        if (ch == '\r' || ch == '\n' || ch == '=')
            ch = kReplacement;
    }
    // A line that starts with a comment mark or a section bracket is not a key.
    if (!strSafe.empty() && (strSafe[0] == ';' || strSafe[0] == '#' || strSafe[0] == '['))
        strSafe[0] = kReplacement;
    return strSafe;
}
