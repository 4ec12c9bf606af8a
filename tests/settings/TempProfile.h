#pragma once
// A fresh directory per test, removed afterwards, with helpers to read and write the profile file
// in it as raw text.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class TempProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string strTemplate = (std::filesystem::temp_directory_path() / "vexa-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(strTemplate.data()), nullptr);
        m_dir = strTemplate;
        m_strPath = (m_dir / "vexa-relayd.INI").string();
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    void WriteRaw(const std::string& strText) const
    {
        std::ofstream out(m_strPath, std::ios::binary | std::ios::trunc);
        out << strText;
    }
    std::string ReadRaw() const
    {
        std::ifstream in(m_strPath, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> DirectoryEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir))
            names.push_back(entry.path().filename().string());
        return names;
    }
    // The lines of the profile, without their line ends and without blank lines.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(ReadRaw());
        for (std::string strLine; std::getline(in, strLine);) {
            if (!strLine.empty() && strLine.back() == '\r')
                strLine.pop_back();
            if (!strLine.empty())
                lines.push_back(strLine);
        }
        return lines;
    }

    std::filesystem::path m_dir;
    std::string m_strPath;
};
