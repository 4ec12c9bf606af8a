// Base64 and the stored password form of the profile, with arbitrary input:
//   - any text decodes, to floor(6k/8) bytes for its k alphabet characters, and the bytes encode
//     to alphabet characters only and decode back to themselves;
//   - any bytes encode to ceil(4n/3) characters without padding or line breaks and decode back;
//   - any password (a text: up to its first NUL) stored and loaded again is the same password,
//     and its stored form fits on one profile line; any stored text loads without a NUL in it.

#include "settings/Base64.h"
#include "settings/ConnectionSettings.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

void Check(bool bHolds)
{
    if (!bHolds)
        std::abort();
}

bool IsAlphabet(char ch)
{
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '/';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    const std::string_view strText(reinterpret_cast<const char*>(pData), nSize);

    // Arbitrary text as a stored value.
    size_t nAlphabet = 0;
    for (const char ch : strText)
        nAlphabet += IsAlphabet(ch) ? 1 : 0;
    const std::vector<uint8_t> decoded = Base64Decode(strText);
    Check(decoded.size() == nAlphabet * 6 / 8);
    const std::string strReencoded = Base64Encode(decoded);
    for (const char ch : strReencoded)
        Check(IsAlphabet(ch));
    Check(Base64Decode(strReencoded) == decoded);

    // Arbitrary bytes.
    const std::span<const uint8_t> bytes(pData, nSize);
    const std::string strEncoded = Base64Encode(bytes);
    Check(strEncoded.size() == (nSize * 4 + 2) / 3);
    const std::vector<uint8_t> back = Base64Decode(strEncoded);
    Check(back.size() == nSize && std::equal(back.begin(), back.end(), bytes.begin()));

    // The stored password.
    const std::string strPassword(strText.substr(0, strText.find('\0')));
    const std::string strStored = EncodeStoredPassword(strPassword);
    Check(strStored.find_first_of("\r\n=") == std::string::npos);
    Check(strStored.size() == (strPassword.size() * 4 + 2) / 3);
    Check(DecodeStoredPassword(strStored) == strPassword);
    Check(DecodeStoredPassword(std::string(strText)).find('\0') == std::string::npos);
    return 0;
}
