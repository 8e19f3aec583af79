#include "scripting/DescriptorBudget.h"

#include <lua.hpp>

#include <atomic>
#include <cstdio>

#include <sys/resource.h>

namespace vesk::lua
{
    namespace
    {
        // Module states run on the main thread and console lines under the
        // server lock, but a test may run states elsewhere.
        std::atomic<std::size_t> g_heldByAll{0};

        int CollectGarbage(lua_State* L)
        {
            lua_gc(L, LUA_GCCOLLECT, 0);
            return 0;
        }
    }

    static_assert(DescriptorBudget::PerModule == 256, "the refusal below names the bound");

    const char* DescriptorBudget::Take() noexcept
    {
        if (m_held >= PerModule)
            return "too many files and sockets open in this module (256 at most)";
        const std::size_t share = ShareOfAll();
        std::size_t held = g_heldByAll.load();
        do
        {
            if (held >= share)
            {
                thread_local char text[128];
                std::snprintf(text, sizeof text, "too many files and sockets open in all modules together (%zu at most)",
                              share);
                return text;
            }
        } while (!g_heldByAll.compare_exchange_weak(held, held + 1));
        ++m_held;
        return nullptr;
    }

    void DescriptorBudget::Give() noexcept
    {
        if (m_held == 0)
            return;
        --m_held;
        --g_heldByAll;
    }

    std::size_t DescriptorBudget::HeldByAll() noexcept
    {
        return g_heldByAll.load();
    }

    std::size_t DescriptorBudget::ShareOfAll() noexcept
    {
        // Read each time: the server raises its limit at start, and an
        // operator may change it while it runs. Where no limit can be read
        // (no system this server runs on), sixteen modules' worth.
        rlimit limit = {};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return PerModule * 16;
        return static_cast<std::size_t>(limit.rlim_cur / 2);
    }

    const char* TakeDescriptor(lua_State* L, DescriptorBudget& budget) noexcept
    {
        const char* refusal = budget.Take();
        if (!refusal || !lua_checkstack(L, 2))
            return refusal;
        // A light C function: pushing it allocates nothing. A finaliser that
        // raises only ends the collection early.
        lua_pushcfunction(L, &CollectGarbage);
        if (lua_pcall(L, 0, 0, 0) != LUA_OK)
            lua_pop(L, 1);
        return budget.Take();
    }
}
