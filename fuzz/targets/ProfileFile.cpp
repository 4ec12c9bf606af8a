// The profile file with arbitrary contents: a write of one key (or the removal of one section)
// leaves every other key reading as it did, the written key reads back as written, writing it
// again changes nothing, and no temporary file is left beside the profile.
//
// Input: the first byte picks what is written, the rest is the file.

#include "settings/ProfileFile.h"
#include "settings/ProfileText.h"

#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

void Check(bool bHolds)
{
    if (!bHolds)
        std::abort();
}

// A private directory for the whole run, in memory where there is one: every write flushes to
// disk, and on tmpfs that costs nothing.
class CScratchDirectory {
public:
    CScratchDirectory()
    {
        const char* pszBase = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        m_strPath = std::string(pszBase) + "/vexa-fuzz-profile-XXXXXX";
        Check(::mkdtemp(m_strPath.data()) != nullptr);
        m_strProfile = m_strPath + "/vexa-relayd.INI";
    }
    ~CScratchDirectory()
    {
        for (const std::string& strName : Entries())
            ::unlink((m_strPath + "/" + strName).c_str());
        ::rmdir(m_strPath.c_str());
    }
    const std::string& Profile() const { return m_strProfile; }
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        if (DIR* pDir = ::opendir(m_strPath.c_str())) {
            while (const dirent* pEntry = ::readdir(pDir)) {
                const std::string_view strName = pEntry->d_name;
                if (strName != "." && strName != "..")
                    names.emplace_back(strName);
            }
            ::closedir(pDir);
        }
        return names;
    }

private:
    std::string m_strPath;
    std::string m_strProfile;
};

void WriteRaw(const std::string& strPath, std::string_view strData)
{
    const int nFd = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(nFd >= 0);
    while (!strData.empty()) {
        const ssize_t nWritten = ::write(nFd, strData.data(), strData.size());
        Check(nWritten > 0);
        strData.remove_prefix(static_cast<size_t>(nWritten));
    }
    ::close(nFd);
}

std::string ReadRaw(const std::string& strPath)
{
    std::string strData;
    const int nFd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    Check(nFd >= 0);
    char buffer[4096];
    for (ssize_t nRead; (nRead = ::read(nFd, buffer, sizeof buffer)) > 0;)
        strData.append(buffer, static_cast<size_t>(nRead));
    ::close(nFd);
    return strData;
}

struct Target {
    const char* pszSection;
    const char* pszKey;
};
const Target kFixedTargets[] = {
    {"Connection", "Pwd"}, {"connection", "PORT"}, {"127.0.0.1", "Server Name"},
    {"", "Top"},           {" New ", "k"},         {"a]b", "=x"},
    {"[x", ";y"},          {"Other", "A"},
};
const char* const kValues[] = {"new", " padded\t", "a\rb\nc", "", "x=y;z", "\xEF\xBB\xBFv", "[s]", "9000"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    static CScratchDirectory scratch;
    if (nSize == 0)
        return 0;
    const uint8_t nChoice = pData[0];
    const std::string strFile(reinterpret_cast<const char*>(pData + 1), nSize - 1);
    WriteRaw(scratch.Profile(), strFile);

    const CProfileText before(strFile);
    const std::vector<CProfileText::Entry> entries = before.Entries();
    std::string strSection;
    std::string strKey;
    if ((nChoice & 1) != 0 && !entries.empty()) {
        const CProfileText::Entry& entry = entries[(nChoice >> 1) % entries.size()];
        strSection = entry.strSection;
        strKey = entry.strKey;
    } else {
        const Target& target = kFixedTargets[(nChoice >> 1) % std::size(kFixedTargets)];
        strSection = target.pszSection;
        strKey = target.pszKey;
    }
    const std::string strValue = kValues[(nChoice >> 4) % std::size(kValues)];
    const bool bDelete = (nChoice & 0x80) != 0 && (nChoice & 0x0E) == 0;

    CProfileFile profile(scratch.Profile());
    const std::string strSafeSection = CProfileFile::SafeSection(strSection);
    const std::string strSafeKey = CProfileFile::SafeKey(strKey);
    if (bDelete)
        Check(profile.DeleteSection(strSection));
    else
        Check(profile.WriteString(strSection, strKey, strValue));

    const std::string strAfterText = ReadRaw(scratch.Profile());
    const CProfileText after(strAfterText);
    auto isChanged = [&](const CProfileText::Entry& entry) {
        return CProfileText::SameName(entry.strSection, strSafeSection) &&
               (bDelete || CProfileText::SameName(entry.strKey, strSafeKey));
    };
    // Every other key reads as before, and no key appears that was not there.
    for (const CProfileText::Entry& entry : entries) {
        if (isChanged(entry))
            Check(bDelete ? !after.Find(entry.strSection, entry.strKey).has_value() : true);
        else
            Check(after.Find(entry.strSection, entry.strKey) == before.Find(entry.strSection, entry.strKey));
    }
    for (const CProfileText::Entry& entry : after.Entries()) {
        if (!isChanged(entry))
            Check(after.Find(entry.strSection, entry.strKey) == before.Find(entry.strSection, entry.strKey));
    }
    if (!bDelete) {
        Check(profile.GetString(strSection, strKey) == CProfileFile::SafeValue(strValue));
        // Written once more, nothing changes.
        Check(profile.WriteString(strSection, strKey, strValue));
        Check(ReadRaw(scratch.Profile()) == strAfterText);
        // A key that was absent is added: nothing of the old text goes.
        if (!before.Find(strSafeSection, strSafeKey))
            Check(strAfterText.size() > strFile.size());
    }

    const std::vector<std::string> names = scratch.Entries();
    Check(names.size() == 1 && names.front() == "vexa-relayd.INI");
    return 0;
}
