#pragma once

#include <string>

namespace vesk::util
{
    // Text from the network or a script in a log or console line: control
    // characters (C0, DEL and the C1 range U+0080-U+009F) and bytes that are
    // not well-formed UTF-8 as \xNN escapes, so that nobody can start a forged
    // line of their own or drive the operator's terminal. Well-formed UTF-8
    // (a player's name in any script) stays readable.
    std::string Printable(const std::string& text);

    // The same for a line of script output, whose values are joined by tabs:
    // a tab neither ends a line nor drives a terminal, so tabs stay.
    std::string PrintableKeepingTabs(const std::string& text);
}
