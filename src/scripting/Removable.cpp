#include "scripting/Removable.h"

#include "scripting/Module.h"

namespace vesk
{
    Removable::~Removable()
    {
        if (auto owner = m_owner.lock())
            owner->GetRemovables().erase(this);
    }

    void Removable::AttachToModule(const std::weak_ptr<Module>& module)
    {
        auto owner = module.lock();
        if (!owner)
            return;
        m_owner = owner;
        owner->GetRemovables().insert(this);
    }

    void Removable::Remove()
    {
        if (auto owner = m_owner.lock())
            owner->GetRemovables().erase(this);
    }
}
