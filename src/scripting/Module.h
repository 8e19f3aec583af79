#pragma once

#include <set>

namespace vesk
{
    class Removable;

    // A script module: one folder under scripts with a Lua state of its own.
    // Owns the objects its scripts made through the script API.
    class Module
    {
    public:
        Module() = default;
        // Removes every object the module still owns.
        ~Module();

        Module(const Module&) = delete;
        Module& operator=(const Module&) = delete;

        std::set<Removable*>& GetRemovables() { return m_removables; }

    private:
        std::set<Removable*> m_removables;
    };
}
