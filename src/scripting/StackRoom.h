#pragma once

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_CLANG_ADDRESS_SANITIZER 1
#endif
#endif

namespace vesk::lua
{
    // Lua bounds the C nesting of one state (and the coroutines it resumes)
    // to about 200 calls, but each module's state counts on its own and so
    // does every call the server makes into a state: a chain of modules and
    // events could still run the thread out of stack. The server therefore
    // measures the stack left on the calling thread wherever it enters a
    // script or a script's call may lead into another one, and refuses the
    // call with a Lua error in the caller while the room for one more state's
    // own nesting is not there.

    // The text of the refusal.
    extern const char* const NestedTooDeepText;

    // What the server keeps free below a call into a script: all the C stack
    // one state may nest on its own (200 levels of string.gsub, each with its
    // 8 KiB buffer, take 1.8 MB), the server's frames under them and the
    // report of an error raised at the deepest of them.
    constexpr std::size_t ScriptCallRoom =
#if defined(__SANITIZE_ADDRESS__) || defined(VESK_CLANG_ADDRESS_SANITIZER)
        // The checker's red zones widen the server's own frames.
        3 * 1024 * 1024;
#else
        2560 * 1024;
#endif
    // A script's call that may lead into a script again asks for more, so that
    // the calls into scripts it leads to (a copy into the receiver, its
    // handlers) do not fail half-way.
    constexpr std::size_t NestedCallRoom = ScriptCallRoom + 256 * 1024;

    // Bytes of stack left below the caller on the calling thread; as good as
    // unlimited when the thread's stack cannot be found.
    std::size_t StackLeft();

    // Throw a runtime error with NestedTooDeepText when less than the room
    // is left: the first where the server is about to run script code, the
    // second where a script's call may lead into script code again.
    void CheckRoomForScriptCall();
    void CheckRoomForNestedCall();
}
