/*
 * Builds record keys from names, and turns claims and heartbeats into byte strings and back. A key
 * works one way: KeyClass gets its class back but not the name, so a reader decodes the value and
 * checks the key by calling RecordKey on the name found there. A value is a version byte and then
 * fields written by PutField and taken out by CFieldReader in the same order, with numbers as
 * decimal text. An encoder and its decoder must therefore change together.
 */
#include "cluster/ClusterKeys.h"

#include <nettle/sha2.h>

#include <vector>

namespace {

constexpr uint8_t kVersion = 1;

char ClassLetter(RecordClass recordClass)
{
    switch (recordClass) {
    case RecordClass::Server:
        return 's';
    case RecordClass::Viewer:
        return 'v';
    case RecordClass::Node:
        return 'n';
    }
    // Reached just for a value outside the enum; KeyClass refuses a key that starts with '?'.
    return '?';
}

void PutField(std::string& strOut, const std::string& strField)
{
    const uint32_t nLength = static_cast<uint32_t>(strField.size());
    // The length goes high byte first, whatever the machine's byte order: 258 is written as 00 00
    // 01 02.
    for (int nShift = 24; nShift >= 0; nShift -= 8)
        strOut.push_back(static_cast<char>((nLength >> nShift) & 0xff));
    strOut += strField;
}

// Reads the fields of a value in order; fails on the first one that does not fit.
class CFieldReader {
public:
    // Keeps a reference, so the string must outlive the reader. An empty value or another version
    // leaves m_bOk false, and every later read then fails.
    explicit CFieldReader(const std::string& strValue) : m_strValue(strValue)
    {
        m_bOk = !m_strValue.empty() && static_cast<uint8_t>(m_strValue[0]) == kVersion;
        m_nAt = 1;
    }
    bool Next(std::string& strField)
    {
        // While m_bOk holds, m_nAt is never past the end, so the subtraction cannot wrap. m_bOk
        // must be tested first: for an empty value m_nAt is 1 and the size 0.
        if (!m_bOk || m_strValue.size() - m_nAt < 4)
            return m_bOk = false;
        uint32_t nLength = 0;
        for (int n = 0; n < 4; ++n)
            nLength = (nLength << 8) | static_cast<uint8_t>(m_strValue[m_nAt + n]);
        m_nAt += 4;
        // Compared with what is left, not added to m_nAt, so a huge length cannot overflow the
        // position.
        if (m_strValue.size() - m_nAt < nLength)
            return m_bOk = false;
        strField.assign(m_strValue, m_nAt, nLength);
        m_nAt += nLength;
        return true;
    }
    bool Number(uint64_t& nValue)
    {
        std::string strField;
        if (!Next(strField) || strField.empty() || strField.size() > 20)
            return m_bOk = false;
        uint64_t n = 0;
        for (char c : strField) {
            if (c < '0' || c > '9')
                return m_bOk = false;
            const uint64_t nDigit = static_cast<uint64_t>(c - '0');
            // Tests for overflow before multiplying. With n at 1844674407370955161 a last digit 5
            // gives exactly UINT64_MAX and passes; with 6 the limit drops to 1844674407370955160
            // and the field is refused.
            if (n > (UINT64_MAX - nDigit) / 10)
                return m_bOk = false;
            n = n * 10 + nDigit;
        }
        nValue = n;
        return true;
    }
    bool Signed32(int32_t& nValue)
    {
        std::string strField;
        if (!Next(strField))
            return false;
        const bool bNegative = !strField.empty() && strField[0] == '-';
        const std::string strDigits = bNegative ? strField.substr(1) : strField;
        // INT32_MIN and INT32_MAX have ten digits, and even 9999999999 fits in int64_t, so the
        // loop cannot overflow before the range test below.
        if (strDigits.empty() || strDigits.size() > 10)
            return m_bOk = false;
        int64_t n = 0;
        for (char c : strDigits) {
            if (c < '0' || c > '9')
                return m_bOk = false;
            n = n * 10 + (c - '0');
        }
        n = bNegative ? -n : n;
        if (n < INT32_MIN || n > INT32_MAX)
            return m_bOk = false;
        nValue = static_cast<int32_t>(n);
        return true;
    }
    bool Done() const { return m_bOk && m_nAt == m_strValue.size(); }

private:
    const std::string& m_strValue;
    size_t m_nAt = 0;
    bool m_bOk = false;
};

} // namespace

std::string RecordKey(RecordClass recordClass, const std::string& strName)
{
    sha256_ctx context;
    sha256_init(&context);
    // The size is passed explicitly, so a zero byte inside a name is hashed like any other.
    sha256_update(&context, strName.size(), reinterpret_cast<const uint8_t*>(strName.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string strKey;
    strKey.reserve(2 + 2 * sizeof digest);
    strKey.push_back(ClassLetter(recordClass));
    strKey.push_back('.');
    for (uint8_t nByte : digest) {
        strKey.push_back(kHex[nByte >> 4]);
        strKey.push_back(kHex[nByte & 0xf]);
    }
    return strKey;
}

std::string ClaimKey(int32_t nRole, const std::string& strName)
{
    return RecordKey(nRole == 0 ? RecordClass::Server : RecordClass::Viewer, strName);
}

std::optional<RecordClass> KeyClass(const std::string& strKey)
{
    if (strKey.size() != 2 + 2 * SHA256_DIGEST_SIZE || strKey[1] != '.')
        return std::nullopt;
    // Uppercase digits are refused because RecordKey writes lowercase; one hash has one spelling.
    for (size_t n = 2; n < strKey.size(); ++n) {
        const char c = strKey[n];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    switch (strKey[0]) {
    case 's':
        return RecordClass::Server;
    case 'v':
        return RecordClass::Viewer;
    case 'n':
        return RecordClass::Node;
    default:
        return std::nullopt;
    }
}

std::string EncodeClaim(const ClaimValue& value)
{
    std::string strOut(1, static_cast<char>(kVersion));
    PutField(strOut, value.m_strNode);
    PutField(strOut, value.m_strName);
    PutField(strOut, std::to_string(value.m_nRole));
    return strOut;
}

std::optional<ClaimValue> DecodeClaim(const std::string& strValue)
{
    CFieldReader reader(strValue);
    ClaimValue value;
    // The reads stop at the first failure and must follow EncodeClaim's order. Whether name and
    // role agree with the key is not tested here; CLeaseBook::OnEntry does that.
    if (!reader.Next(value.m_strNode) || !reader.Next(value.m_strName) || !reader.Signed32(value.m_nRole) ||
        !reader.Done())
        return std::nullopt;
    return value;
}

std::string EncodeHeartbeat(const HeartbeatValue& value)
{
    std::string strOut(1, static_cast<char>(kVersion));
    PutField(strOut, value.m_strNode);
    PutField(strOut, value.m_strLinkAddress);
    PutField(strOut, std::to_string(value.m_nStartMs));
    PutField(strOut, std::to_string(value.m_nCounter));
    return strOut;
}

std::optional<HeartbeatValue> DecodeHeartbeat(const std::string& strValue)
{
    CFieldReader reader(strValue);
    HeartbeatValue value;
    if (!reader.Next(value.m_strNode) || !reader.Next(value.m_strLinkAddress) || !reader.Number(value.m_nStartMs) ||
        !reader.Number(value.m_nCounter) || !reader.Done())
        return std::nullopt;
    return value;
}
