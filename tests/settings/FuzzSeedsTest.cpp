// Writes the seed inputs of the settings fuzz targets (fuzz/corpus/ProfileFile, fuzz/corpus/Base64)
// from what this code itself stores. Not a check: run it by hand when the formats change,
//   settings_tests --gtest_also_run_disabled_tests --gtest_filter='FuzzSeeds.*'
// with VEXA_FUZZ_CORPUS set to the fuzz/corpus folder.

#include "settings/ConnectionSettings.h"
#include "settings/ProfilePresence.h"

#include "TempProfile.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

class FuzzSeeds : public TempProfileTest {
protected:
    void Seed(const char* pszTarget, const std::string& strName, const std::string& strData) const
    {
        const std::filesystem::path dir = std::filesystem::path(std::getenv("VEXA_FUZZ_CORPUS")) / pszTarget;
        std::filesystem::create_directories(dir);
        std::ofstream out(dir / strName, std::ios::binary | std::ios::trunc);
        out << strData;
    }
    static std::string WithLineEnds(const std::string& strText, const std::string& strEnd)
    {
        std::string strOut;
        for (const char ch : strText)
            strOut += ch == '\n' ? strEnd : std::string(1, ch);
        return strOut;
    }
};

TEST_F(FuzzSeeds, DISABLED_Write)
{
    ASSERT_NE(std::getenv("VEXA_FUZZ_CORPUS"), nullptr);

    // A profile as Start leaves it with two peers present.
    {
        CProfileFile profile(m_strPath);
        ConnectionSettings settings{"localhost", "9000", "pw", "Vexa Server", 0};
        SaveConnectionSettings(profile, settings);
        CProfilePresence presence(profile);
        presence.WritePresence("127.0.0.1", PresenceRole::Server, "S");
        presence.WritePresence("127.0.0.1", PresenceRole::Viewer, "V");
        presence.WritePresence("10.0.0.1", PresenceRole::Server, "Caf\xE9");
    }
    const std::string strProfile = ReadRaw();
    // The first byte picks the write: a fixed key, a key of the file, a removal.
    const std::pair<const char*, char> choices[] = {{"write-fixed", 0x00}, {"write-own", 0x03}, {"remove", char(0x81)}};
    for (const auto& [pszChoice, chChoice] : choices) {
        Seed("ProfileFile", std::string("lf-") + pszChoice, chChoice + strProfile);
        Seed("ProfileFile", std::string("crlf-") + pszChoice, chChoice + WithLineEnds(strProfile, "\r\n"));
        Seed("ProfileFile", std::string("cr-") + pszChoice, chChoice + WithLineEnds(strProfile, "\r"));
    }
    const std::pair<const char*, std::string> odd[] = {
        {"comment-cr-key", "[Connection]\nPort=9000\n; note\rPwd=abc"},
        {"broken-header", "[Connection]\nPort=9000\n[10.0.0.1\nServer Name=S\n[Other]\nA=1\n"},
        {"nul-first", std::string("\0\n[Connection]\nPort=9000\n", 25)},
        {"signature-key", "\xEF\xBB\xBFIP=x\n[Connection]\nPort=9000\n"},
        {"comments-only", "; one\n\n# two"},
        {"repeats", "[A]\nx=1\nx=2\n[a]\nX=3\n[]\ny=1\n"},
        {"blanks", "  [ Connection ]  \n\tPort = 9000 \njunk\n=1\n"},
    };
    for (const auto& [pszName, strFile] : odd) {
        Seed("ProfileFile", std::string(pszName) + "-fixed", char(0x10) + strFile);
        Seed("ProfileFile", std::string(pszName) + "-own", char(0x21) + strFile);
    }

    // Stored passwords as the profile holds them, and the forms the decoder also reads.
    const std::pair<const char*, std::string> passwords[] = {
        {"empty", ""},
        {"short", "pw"},
        {"factory", "wemb"},
        {"latin1", "caf\xE9"},
        {"56-bytes", std::string(56, 'x')},
        {"255-bytes", std::string(255, '\xA5')},
    };
    for (const auto& [pszName, strPassword] : passwords)
        Seed("Base64", std::string("stored-") + pszName, EncodeStoredPassword(strPassword));
    const std::string strLong = EncodeStoredPassword(std::string(100, 'p'));
    Seed("Base64", "line-breaks", strLong.substr(0, 76) + "\r\n" + strLong.substr(76));
    Seed("Base64", "padded", EncodeStoredPassword("ab") + "==");
    Seed("Base64", "raw-bytes", std::string("\0\x01\xFF=\r\n \x80", 8));
}

} // namespace
