#pragma once

#include <string>

namespace vesk::util
{
    // Text from the network in a log or console line: control characters as
    // \xNN escapes, so that nobody can start a forged line of their own.
    std::string Printable(const std::string& text);
}
