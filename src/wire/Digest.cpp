/*
 * Computes MD5 digests incrementally: HashText calls feed one hash until AppendHex takes its value
 * and closes it, after which the next text starts afresh.
 */
#include "wire/Digest.h"

CDigest::CDigest()
{
    md5_init(&m_hash);
}

void CDigest::HashText(std::string_view strText)
{
    if (!m_bHashOpen) {
        md5_init(&m_hash);
        m_bHashOpen = true;
    }
    md5_update(&m_hash, strText.size(), reinterpret_cast<const uint8_t*>(strText.data()));
}

bool CDigest::AppendHex(std::string& strOut)
{
    if (!m_bHashOpen)
        return false;
    uint8_t value[MD5_DIGEST_SIZE];
    md5_digest(&m_hash, sizeof value, value);
    m_bHashOpen = false;

    static constexpr char kHexDigits[] = "0123456789abcdef";
    strOut.reserve(strOut.size() + 2 * sizeof value);
    for (uint8_t nByte : value) {
        // High half first, so 0x3A becomes "3a".
        strOut.push_back(kHexDigits[nByte >> 4]);
        strOut.push_back(kHexDigits[nByte & 0x0F]);
    }
    return true;
}

std::string DigestHex(std::string_view strText)
{
    CDigest digest;
    // Even an empty text opens the hash, so AppendHex succeeds below.
    digest.HashText(strText);
    std::string strHex;
    digest.AppendHex(strHex);
    return strHex;
}
