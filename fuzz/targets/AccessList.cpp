// An allow or deny file's text, arbitrary:
//   - it parses or it is refused with a message naming a line; never half a list;
//   - a list that parses contains every address written on a line of its own, and the base of
//     every range, in both the text's form and the form the list prints;
//   - an address read from text prints as text that reads back as the same address.

#include "net/AccessList.h"
#include "support/Blanks.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool bHolds)
{
    if (!bHolds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    const std::string_view strText(reinterpret_cast<const char*>(pData), nSize);
    std::string strError;
    const auto list = CAccessList::Parse(strText, strError);
    if (!list) {
        Check(strError.rfind("line ", 0) == 0);
        return 0;
    }
    size_t nEntries = 0;
    for (std::string_view strRest = strText; !strRest.empty();) {
        const size_t nEnd = strRest.find('\n');
        std::string_view strLine = strRest.substr(0, nEnd);
        strRest = nEnd == std::string_view::npos ? std::string_view() : strRest.substr(nEnd + 1);
        strLine = WithoutBlanks(strLine.substr(0, strLine.find('#')));
        if (strLine.empty())
            continue;
        ++nEntries;
        // A range's base: what is before its "/" (10.1.2.3/8 holds 10.1.2.3).
        const auto address = IpAddress::FromText(strLine.substr(0, strLine.find('/')));
        Check(address.has_value());
        Check(list->Contains(*address));
        const auto again = IpAddress::FromText(address->ToText());
        Check(again.has_value() && *again == *address);
    }
    Check(list->RangeCount() == nEntries);
    return 0;
}
