/*
 * Tracks a module's ownership of an object as a raw pointer in the module's set: the pointer is
 * entered on attach and erased, through a weak pointer to the set, on removal or destruction.
 */
#include "scripting/Removable.h"

#include "scripting/Module.h"

namespace vesk
{
    Removable::~Removable()
    {
        Detach();
    }

    void Removable::AttachToModule(const std::weak_ptr<Module>& module)
    {
        auto owner = module.lock();
        if (!owner)
            return;
        m_owner = owner;
        m_ownerSet = owner->GetRemovableSet();
        owner->GetRemovables().insert(this);
    }

    void Removable::Remove()
    {
        Detach();
    }

    void Removable::Detach()
    {
        if (auto set = m_ownerSet.lock())
            set->erase(this);
    }
}
