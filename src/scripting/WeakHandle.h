#pragma once

#include <memory>

namespace vesk::lua
{
    // How a script holds an entity: a weak reference, so that a handle never
    // keeps its object alive. The binding layer takes the object afresh
    // (get_pointer) for every call through the handle; once it is gone that
    // gives null and the call raises "Non-existent object used in statement.
    // Was it removed?" instead of reaching freed memory.
    template <typename T>
    class WeakHandle
    {
    public:
        using element_type = T;

        WeakHandle() = default;
        WeakHandle(std::weak_ptr<T> target) : m_target(std::move(target)) {}
        WeakHandle(const std::shared_ptr<T>& target) : m_target(target) {}

        T* get() const { return m_target.lock().get(); }
        const std::weak_ptr<T>& GetWeak() const { return m_target; }

    private:
        std::weak_ptr<T> m_target;
    };

    template <typename T>
    T* get_pointer(const WeakHandle<T>& handle)
    {
        return handle.get();
    }
}
