#pragma once

#include <string>

namespace vesk
{
    // A client's text (a name, a chat line) for a log record: control bytes
    // as \xNN escapes, so that nobody can start a forged record of their own.
    std::string Printable(const std::string& text);
}
