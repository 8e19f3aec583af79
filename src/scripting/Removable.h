#pragma once

#include <memory>
#include <set>

namespace vesk
{
    class Module;

    // Base of an object that a module owns through the script API: when the
    // module goes, it calls Remove on every object attached to it.
    class Removable
    {
    public:
        // The module's set of the objects it owns, not owning them.
        using Set = std::set<Removable*>;

        Removable() = default;
        // A copy shares the owner but is not entered in the owner's set.
        Removable(const Removable&) = default;
        Removable& operator=(const Removable&) = default;
        // Leaves the owner's set, so a module never holds an object that is
        // gone, whichever of the two goes first.
        virtual ~Removable();

        // Does nothing when the module is already gone.
        void AttachToModule(const std::weak_ptr<Module>& module);

        // Detaches the object from its owner; derived classes then remove
        // the object itself.
        virtual void Remove();

        std::weak_ptr<Module> GetOwner() const { return m_owner; }

    private:
        void Detach();

        std::weak_ptr<Module> m_owner;
        // The owner's set outlives the owner's destructor body, where the
        // owner can no longer be locked: an object removed by someone else
        // while the owner tears down still leaves the set.
        std::weak_ptr<Set> m_ownerSet;
    };
}
