/*
 * Copies text byte by byte, turning bytes below 0x20 and 0x7F into four-character \xNN escapes,
 * e.g. a newline into \x0A; bytes from 0x80 up pass unchanged.
 */
#include "core/Printable.h"

#include <cstdio>

namespace vesk
{
    std::string Printable(const std::string& text)
    {
        std::string printable;
        printable.reserve(text.size());
        for (const char c : text)
        {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte != 0x7F)
            {
                printable += c;
                continue;
            }
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            printable += escape;
        }
        return printable;
    }
}
