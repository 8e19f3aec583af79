#pragma once

namespace vesk
{
    // The whole life of the server process: preparation, the tick loop and the
    // shut-down. Returns the exit code.
    int RunProcess(int argc, char** argv);
}
