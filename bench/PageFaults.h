#pragma once

#include <sys/resource.h>

namespace vesk::bench
{
    // Minor page faults of the process so far. A pass that first touches
    // tens of megabytes spends much of its time in them on a virtual
    // machine, so the first-pass benchmarks count them beside the time.
    inline long MinorPageFaults()
    {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_minflt;
    }
}
