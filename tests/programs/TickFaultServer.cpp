// The server process with faults added, each set off by a file in its folder:
// tick-throws makes the tick loop meet an exception, as it would from a fault
// in the server's own code; tick-overflows and line-overflows make the main
// thread after a tick, or the console's thread after a line, recurse until
// its stack is gone. What the process then does (its log, its shut-down, its
// crash dump, its exit code) is the real one.
#include "core/Process.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <unistd.h>

namespace
{
    // Each frame keeps a kilobyte the optimiser cannot drop; the addition
    // after the call keeps it from becoming a loop.
    [[gnu::noinline]] size_t Overflow(size_t depth)
    {
        volatile char frame[1024];
        frame[depth % sizeof(frame)] = static_cast<char>(depth);
        if (depth == SIZE_MAX)
            return frame[0];
        return Overflow(depth + 1) + frame[depth % sizeof(frame)];
    }

    void OverflowWhenAsked(const char* file)
    {
        if (access(file, F_OK) == 0)
            Overflow(0);
    }
}

int main(int argc, char** argv)
{
    vesk::ProcessHooks hooks;
    hooks.afterTick = [] {
        if (access("tick-throws", F_OK) == 0)
            throw std::runtime_error("thrown from a tick");
        OverflowWhenAsked("tick-overflows");
    };
    hooks.afterLine = [] { OverflowWhenAsked("line-overflows"); };
    return vesk::RunProcess(argc, argv, hooks);
}
