#include "relay/PresenceValue.h"

std::string PresenceValue(std::string_view strName)
{
    std::string strValue(strName);
    for (char& c : strValue) {
        if (c == '\r' || c == '\n')
            c = '?';
    }
    return strValue;
}
