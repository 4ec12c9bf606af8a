#pragma once
// A fresh directory under the system's temporary folder, removed with everything in it at the end,
// so that tests running at the same time never share a profile file.

#include <string>

class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;

    const std::string& Path() const { return m_strPath; }
    std::string File(const std::string& strName) const { return m_strPath + "/" + strName; }

private:
    std::string m_strPath;
};

// Whole-file helpers for the tests' own files.
bool WriteTextFile(const std::string& strPath, const std::string& strText);
std::string ReadTextFile(const std::string& strPath);
bool FileExists(const std::string& strPath);
