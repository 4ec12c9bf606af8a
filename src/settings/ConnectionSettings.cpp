#include "settings/ConnectionSettings.h"

#include "settings/Base64.h"
#include "wire/Cipher.h"

#include <cstring>
#include <span>
#include <vector>

std::string EncodeStoredPassword(const std::string& strPassword)
{
    // The password is a text, so it ends at its first NUL byte.
    const size_t nLength = std::strlen(strPassword.c_str());
    CCipher cipher;
    const uint32_t nCipherLength =
        cipher.Encrypt(reinterpret_cast<const uint8_t*>(strPassword.data()), static_cast<uint32_t>(nLength));
    // Nothing enciphered (an empty password or an unusable cipher) stores an empty value: the
    // password never reaches the file in clear.
    if (nCipherLength == 0)
        return {};
    return Base64Encode(std::span<const uint8_t>(cipher.m_buffer.data(), nCipherLength));
}

std::string DecodeStoredPassword(const std::string& strStored)
{
    const std::vector<uint8_t> cipherText = Base64Decode(strStored);
    CCipher cipher;
    cipher.Load(cipherText.data(), static_cast<uint32_t>(cipherText.size()));
    std::vector<uint8_t> plain;
    const uint32_t nLength = cipher.Decrypt(plain);
    std::string strPassword(reinterpret_cast<const char*>(plain.data()), nLength);
    return strPassword.substr(0, strPassword.find('\0'));
}

void LoadConnectionSettings(const CProfileFile& profile, ConnectionSettings& settings)
{
    if (!profile.Exists())
        return;
    settings.m_strIP = profile.GetString(kConnectionSection, kKeyIP);
    settings.m_strPort = profile.GetString(kConnectionSection, kKeyPort);
    const std::string strStored = profile.GetString(kConnectionSection, kKeyPassword);
    settings.m_strPassword = strStored.empty() ? std::string(DefaultPassword()) : DecodeStoredPassword(strStored);
    settings.m_strAlias = profile.GetString(kConnectionSection, kKeyAlias);
    settings.m_nColors = profile.GetInt(kConnectionSection, kKeyColors, 0);
}

void SaveConnectionSettings(CProfileFile& profile, const ConnectionSettings& settings)
{
    // A failed write is not reported: the file keeps what it held and the relay runs on.
    profile.WriteString(kConnectionSection, kKeyIP, settings.m_strIP);
    profile.WriteString(kConnectionSection, kKeyPort, settings.m_strPort);
    profile.WriteString(kConnectionSection, kKeyPassword, EncodeStoredPassword(settings.m_strPassword));
    profile.WriteString(kConnectionSection, kKeyAlias, settings.m_strAlias);
    profile.WriteInt(kConnectionSection, kKeyColors, settings.m_nColors);
}
