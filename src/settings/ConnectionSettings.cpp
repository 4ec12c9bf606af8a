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
    // One reading of the file for all five keys, so that they come from one version of it (another
    // relay's Start may replace it meanwhile).
    static constexpr std::string_view kKeys[] = {kKeyIP, kKeyPort, kKeyPassword, kKeyAlias, kKeyColors};
    const auto values = profile.GetStrings(kConnectionSection, kKeys);
    if (!values)
        return;
    const auto text = [&values](size_t nKey) { return (*values)[nKey].value_or(std::string()); };
    settings.m_strIP = text(0);
    settings.m_strPort = text(1);
    const std::string strStored = text(2);
    settings.m_strPassword = strStored.empty() ? std::string(DefaultPassword()) : DecodeStoredPassword(strStored);
    settings.m_strAlias = text(3);
    settings.m_nColors = (*values)[4] ? ParseLeadingInt(*(*values)[4]) : 0;
}

void SaveConnectionSettings(CProfileFile& profile, const ConnectionSettings& settings)
{
    // One replacement of the file for all five keys: a reader never sees a new port with an old
    // password, and Start costs one flush to disk, not five.
    const std::string strStored = EncodeStoredPassword(settings.m_strPassword);
    const std::string strColors = std::to_string(settings.m_nColors);
    const CProfileFile::KeyValue values[] = {
        {kKeyIP, settings.m_strIP},       {kKeyPort, settings.m_strPort}, {kKeyPassword, strStored},
        {kKeyAlias, settings.m_strAlias}, {kKeyColors, strColors},
    };
    // A failed write is not reported: the file keeps what it held and the relay runs on.
    profile.WriteStrings(kConnectionSection, values);
}
