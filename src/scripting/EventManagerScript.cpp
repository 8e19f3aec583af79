/*
 * Exposes the event managers and Event to scripts through luabind. The Subscribe wrappers turn
 * each manager's shared_ptr into a WeakHandle, so the manager's list stays the only strong owner,
 * and unsubscribing ends the event's life.
 */
#include "scripting/EventManager.h"
#include "scripting/WeakHandle.h"

#include <luabind/luabind.hpp>
#include <luabind/object.hpp>

namespace vesk::lua::exported
{
    namespace
    {
        // Returns a weak handle to the new subscription; a script can later pass it to
        // Unsubscribe.
        WeakHandle<Event> Subscribe(BaseEventManager& manager, const std::string& name, const luabind::object& handler)
        {
            return manager.Subscribe(name, handler);
        }

        WeakHandle<Event> SubscribeInstance(BaseEventManager& manager, const std::string& name,
                                            const luabind::object& instance, const luabind::object& handler)
        {
            return manager.SubscribeInstance(name, instance, handler);
        }

        // Fire copies args into each subscribed module, and returns false if any handler there
        // returned false.
        bool FireWith(EventManager& manager, const std::string& name, const luabind::object& args)
        {
            return manager.Fire(name, args);
        }

        bool FireBare(EventManager& manager, const std::string& name)
        {
            return manager.Fire(name);
        }

    }

    void RegisterBaseEventManager(lua_State* L)
    {
        using namespace luabind;
        // luabind tells the two Subscribe overloads apart by argument count. With an instance,
        // RunHandlers calls handler(instance, args, extra) whenever the instance is truthy.
        module(L)[class_<BaseEventManager, WeakHandle<BaseEventManager>>("BaseEventManager")
                      .def("Subscribe", &Subscribe)
                      .def("Subscribe", &SubscribeInstance)
                      .def("Unsubscribe", &BaseEventManager::Unsubscribe)
                      .def("UnsubscribeAll", &BaseEventManager::UnsubscribeAll)];
    }

    void RegisterEventManager(lua_State* L)
    {
        using namespace luabind;
        // EventManager lists BaseEventManager as its base, so its objects also get Subscribe and
        // Unsubscribe.
        module(L)[class_<EventManager, BaseEventManager, WeakHandle<EventManager>>("EventManager")
                      .def("Fire", &FireWith)
                      .def("Fire", &FireBare)];
    }

    void RegisterEvent(lua_State* L)
    {
        using namespace luabind;
        // Scripts can only read an Event's name; Unsubscribe takes the handle back.
        module(L)[class_<Event, WeakHandle<Event>>("Event").def("GetName", &Event::GetName)];
    }
}
