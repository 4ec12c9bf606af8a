/*
 * Checks what the operator typed and returns null or a fixed message; a rejected port leaves nPort
 * untouched.
 */
#include "host/FieldChecks.h"

#include <cctype>

const char* CheckPortText(const std::string& strText, uint32_t& nPort)
{
    size_t i = 0;
    while (i < strText.size() && std::isspace(static_cast<unsigned char>(strText[i])))
        ++i;
    uint64_t nValue = 0;
    size_t nDigits = 0;
    for (; i < strText.size() && std::isdigit(static_cast<unsigned char>(strText[i])); ++i, ++nDigits) {
        nValue = nValue * 10 + static_cast<uint64_t>(strText[i] - '0');
        // Tested after each digit, so nValue cannot wrap however long the text is: 4294967296
        // stops here, while 4294967295 passes, becomes -1 as signed and gets the range message.
        if (nValue > UINT32_MAX)
            return kPortNotNumberText;
    }
    while (i < strText.size() && std::isspace(static_cast<unsigned char>(strText[i])))
        ++i;
    // Blank text has no digits, and "80 a" stops at the letter with text left over.
    if (nDigits == 0 || i != strText.size())
        return kPortNotNumberText;
    // The range is checked on the value taken as a signed 32-bit number.
    const auto nSigned = static_cast<int32_t>(static_cast<uint32_t>(nValue));
    if (nSigned < static_cast<int32_t>(kMinPort) || nSigned > static_cast<int32_t>(kMaxPort))
        return kPortRangeText;
    nPort = static_cast<uint32_t>(nValue);
    return nullptr;
}

const char* CheckPassword(const std::string& strPassword)
{
    return strPassword.size() > kMaxPasswordLength ? kPasswordLengthText : nullptr;
}
