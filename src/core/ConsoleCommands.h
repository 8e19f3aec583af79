#pragma once

namespace vesk
{
    class Console;

    // The built-in operator commands, registered at the end of start-up: all
    // but echo first, then echo.
    void RegisterConsoleCommands(Console& console);
    void RegisterEchoCommand(Console& console);
}
