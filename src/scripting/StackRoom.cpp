#include "scripting/StackRoom.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vesk::lua
{
    const char* const NestedTooDeepText = "C stack overflow: calls nested too deep";

    namespace
    {
        // The kernel keeps this much free between a growing main-thread stack
        // and the mapping below it.
        constexpr uintptr_t MainStackGuardGap = 1024 * 1024;

        // The lowest address the calling thread's stack may reach; 0 when
        // unknown.
        uintptr_t FindStackEnd()
        {
            pthread_attr_t attributes;
            if (pthread_getattr_np(pthread_self(), &attributes) != 0)
                return 0;
            void* address = nullptr;
            size_t size = 0;
            const bool found = pthread_attr_getstack(&attributes, &address, &size) == 0;
            pthread_attr_destroy(&attributes);
            if (!found)
                return 0;
            uintptr_t end = reinterpret_cast<uintptr_t>(address);
            // Without a limit the main thread's stack is said to reach the
            // next mapping, of which the kernel keeps it a guard gap away.
            rlimit limit = {};
            if (getpid() == gettid() && getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY)
                end += MainStackGuardGap;
            return end;
        }

        struct ThreadStack
        {
            bool known;
            uintptr_t end;
        };

        thread_local ThreadStack thisThread = {false, 0};

        void CheckRoom(size_t room)
        {
            if (StackLeft() < room)
                throw std::runtime_error(NestedTooDeepText);
        }
    }

    size_t StackLeft()
    {
        // The frame address, not a local's: under the address checker locals
        // may live on a stack of its own on the heap.
        const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        if (!thisThread.known)
        {
            thisThread.end = FindStackEnd();
            thisThread.known = true;
        }
        if (thisThread.end == 0)
            return std::numeric_limits<size_t>::max();
        return here > thisThread.end ? here - thisThread.end : 0;
    }

    void CheckRoomForScriptCall()
    {
        CheckRoom(ScriptCallRoom);
    }

    void CheckRoomForNestedCall()
    {
        CheckRoom(NestedCallRoom);
    }
}
