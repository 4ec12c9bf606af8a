#include "host/Printable.h"

std::string Printable(std::string strText)
{
    for (char& c : strText) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f)
            c = '?';
    }
    return strText;
}
