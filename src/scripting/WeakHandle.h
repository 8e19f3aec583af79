#pragma once

#include <memory>

namespace luabind::detail
{
    void pin_for_call(const std::shared_ptr<void>& object);
}

namespace vesk::lua
{
    // How a script holds an entity: a weak reference, so that a handle never
    // keeps its object alive. The binding layer takes the object afresh
    // (get_pointer) for every call through the handle and keeps it alive
    // until that call returns, even when the call removes it; once it is
    // gone the call raises "Non-existent object used in statement. Was it
    // removed?" instead of reaching freed memory.
    template <typename T>
    class WeakHandle
    {
    public:
        using element_type = T;

        WeakHandle() = default;
        WeakHandle(std::weak_ptr<T> target) : m_target(std::move(target)) {}
        WeakHandle(const std::shared_ptr<T>& target) : m_target(target) {}

        T* get() const
        {
            std::shared_ptr<T> object = m_target.lock();
            luabind::detail::pin_for_call(object);
            return object.get();
        }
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

struct lua_State;

namespace luabind::detail
{
    template <class T, class Enable>
    struct type_to_string;

    // Overload lists name a result returned through a handle by the script
    // class of its object, as scripts know it.
    template <class T>
    struct type_to_string<vesk::lua::WeakHandle<T>, void>
    {
        static void get(lua_State* L) { type_to_string<T, void>::get(L); }
    };
}
