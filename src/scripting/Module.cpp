#include "scripting/Module.h"

#include "scripting/Removable.h"

namespace vesk
{
    Module::~Module()
    {
        // By now the module can no longer be locked, so each Remove skips the
        // detaching and only removes its object; a copy, as removing may
        // destroy the objects.
        const std::set<Removable*> removables = m_removables;
        for (Removable* removable : removables)
            removable->Remove();
    }
}
