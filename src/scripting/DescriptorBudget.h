#pragma once

#include <cstddef>

struct lua_State;

namespace vesk::lua
{
    // The files and sockets one module's scripts hold open. Each module may
    // hold at most PerModule at once, and all modules together at most half
    // of the process's descriptor limit: the other half stays with the
    // server (its log, server.db and its journal, the game socket, the
    // scripts a load reads), so no module can make another's load, the
    // database or the network fail by holding descriptors.
    class DescriptorBudget
    {
    public:
        static constexpr std::size_t PerModule = 256;

        DescriptorBudget() = default;
        DescriptorBudget(const DescriptorBudget&) = delete;
        DescriptorBudget& operator=(const DescriptorBudget&) = delete;

        // Takes the place of one more descriptor: nullptr when taken, else
        // why not (a text that lives as long as the process).
        const char* Take() noexcept;
        // Gives back one taken place, once its descriptor is closed.
        void Give() noexcept;
        std::size_t Held() const noexcept { return m_held; }

        // What all modules hold together, and how much they may: half the
        // process's current limit on open descriptors.
        static std::size_t HeldByAll() noexcept;
        static std::size_t ShareOfAll() noexcept;

    private:
        std::size_t m_held = 0;
    };

    // DescriptorBudget::Take for a script of the state L. Without a free
    // place it first collects the state's garbage once, so that files and
    // sockets the scripts dropped without closing give theirs back, and
    // tries again. Raises no Lua error (a finaliser that raises is caught),
    // so any C++ frame may call it.
    const char* TakeDescriptor(lua_State* L, DescriptorBudget& budget) noexcept;
}
