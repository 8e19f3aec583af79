#pragma once

namespace vesk
{
    // Asks for the memory line at the address ahead of its use; never
    // faults. An instruction the compiler keeps: it may drop a loop of
    // nothing but built-in prefetches.
    inline void Prefetch(const void* address)
    {
#if defined(__x86_64__) || defined(__i386__)
        asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#else
        __builtin_prefetch(address);
#endif
    }
}
