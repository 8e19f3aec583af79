#include "shared/Printable.h"

#include <cstdint>
#include <cstdio>

namespace vesk::util
{
    namespace
    {
        // The length of the well-formed UTF-8 sequence at text[at], or 0:
        // a stray continuation byte, a cut sequence, an overlong form, a
        // surrogate or a code point past U+10FFFF.
        size_t SequenceLength(const std::string& text, size_t at, uint32_t& codePoint)
        {
            const auto lead = static_cast<unsigned char>(text[at]);
            size_t length;
            uint32_t least;
            if (lead >= 0xC2 && lead <= 0xDF)
            {
                length = 2;
                least = 0x80;
                codePoint = lead & 0x1F;
            }
            else if (lead >= 0xE0 && lead <= 0xEF)
            {
                length = 3;
                least = 0x800;
                codePoint = lead & 0x0F;
            }
            else if (lead >= 0xF0 && lead <= 0xF4)
            {
                length = 4;
                least = 0x10000;
                codePoint = lead & 0x07;
            }
            else
                return 0;
            if (text.size() - at < length)
                return 0;
            for (size_t i = 1; i < length; ++i)
            {
                const auto next = static_cast<unsigned char>(text[at + i]);
                if ((next & 0xC0) != 0x80)
                    return 0;
                codePoint = (codePoint << 6) | (next & 0x3F);
            }
            if (codePoint < least || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
                return 0;
            return length;
        }

        void AppendEscape(std::string& out, unsigned char byte)
        {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02X", byte);
            out += escape;
        }

        std::string Escaped(const std::string& text, bool keepTabs)
        {
            std::string printable;
            printable.reserve(text.size());
            for (size_t at = 0; at < text.size();)
            {
                const auto byte = static_cast<unsigned char>(text[at]);
                if ((byte >= 0x20 && byte < 0x7F) || (keepTabs && byte == '\t'))
                {
                    printable += text[at++];
                    continue;
                }
                uint32_t codePoint = 0;
                const size_t length = byte >= 0x80 ? SequenceLength(text, at, codePoint) : 0;
                // The C1 controls act on terminals as the C0 ones do (U+0085 ends
                // a line, U+009B starts an escape sequence).
                if (length > 0 && codePoint > 0x9F)
                {
                    printable.append(text, at, length);
                    at += length;
                    continue;
                }
                // One byte at a time: what follows a broken sequence may be whole.
                const size_t escaped = length > 0 ? length : 1;
                for (size_t i = 0; i < escaped; ++i)
                    AppendEscape(printable, static_cast<unsigned char>(text[at + i]));
                at += escaped;
            }
            return printable;
        }
    }

    std::string Printable(const std::string& text)
    {
        return Escaped(text, false);
    }

    std::string PrintableKeepingTabs(const std::string& text)
    {
        return Escaped(text, true);
    }
}
