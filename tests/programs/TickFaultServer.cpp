// The server process with one fault added: once its folder holds a file named
// tick-throws, the tick loop meets an exception, as it would from a fault in
// the server's own code. What the process then does (its log, its shut-down,
// its exit code) is the real one.
#include "core/Process.h"

#include <stdexcept>

#include <unistd.h>

int main(int argc, char** argv)
{
    vesk::ProcessHooks hooks;
    hooks.afterTick = [] {
        if (access("tick-throws", F_OK) == 0)
            throw std::runtime_error("thrown from a tick");
    };
    return vesk::RunProcess(argc, argv, hooks);
}
