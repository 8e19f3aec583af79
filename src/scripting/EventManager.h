#pragma once

#include "scripting/ScriptReference.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace vesk
{
    class Module;
}

namespace vesk::lua::exported
{
    // One subscription of a handler to an event name.
    class Event
    {
    public:
        // instance may be an invalid object (no instance).
        Event(std::weak_ptr<Module> module, std::string name, uint8_t type, const luabind::object& instance,
              const luabind::object& handler);

        const std::string& GetName() const { return m_name; }
        uint8_t GetType() const { return m_type; }
        bool IsEnabled() const { return m_enabled; }
        void Disable() { m_enabled = false; }

        std::weak_ptr<Module> module;
        lua::ScriptReference instance;
        lua::ScriptReference handler;

    private:
        std::string m_name;
        bool m_enabled = true;
        uint8_t m_type;
    };

    // Per-module subscriptions by event id, in subscription order. The list
    // holds the only strong references to its events; scripts hold weak
    // handles.
    class BaseEventManager
    {
    public:
        static constexpr uint8_t EventsType = 1;
        static constexpr uint8_t NetworkType = 2;
        static constexpr uint8_t ConsoleType = 3;

        BaseEventManager(std::weak_ptr<Module> module, uint8_t type);
        virtual ~BaseEventManager();

        BaseEventManager(const BaseEventManager&) = delete;
        BaseEventManager& operator=(const BaseEventManager&) = delete;

        // Raises the script error "Handler must be a function" (a luabind
        // error) for anything but a function.
        virtual std::shared_ptr<Event> SubscribeInstance(const std::string& name, const luabind::object& instance,
                                                         const luabind::object& handler);
        virtual std::shared_ptr<Event> Subscribe(const std::string& name, const luabind::object& handler);
        // Throws the two runtime errors of a dead handle and of another
        // manager type.
        virtual void Unsubscribe(Event* event);
        virtual void UnsubscribeAll();

        // Runs the handlers of id in the module's main state with args and
        // extra, given as indices into that state (0: nil). False when a
        // handler returned false. A handler error stops this module's run,
        // is logged and counts towards the module's error limit.
        bool RunHandlers(uint32_t id, int args = 0, int extra = 0);

        bool HasSubscriptions(uint32_t id) const { return m_subscriptions.count(id) != 0; }
        uint8_t GetType() const { return m_type; }
        std::shared_ptr<Module> GetModule() const { return m_module.lock(); }

    private:
        std::weak_ptr<Module> m_module;
        std::map<uint32_t, std::vector<std::shared_ptr<Event>>> m_subscriptions;
        uint8_t m_type;
    };

    // The module's global Events: the server's events and those scripts fire.
    class EventManager : public BaseEventManager
    {
    public:
        explicit EventManager(std::weak_ptr<Module> module) : BaseEventManager(std::move(module), EventsType) {}

        // Copies args into every subscribed module and runs its handlers
        // there; false when a handler returned false.
        bool Fire(const std::string& name, const luabind::object& args);
        bool Fire(const std::string& name);
    };

    // The module's global Network: messages from client scripts.
    class NetworkManager : public BaseEventManager
    {
    public:
        explicit NetworkManager(std::weak_ptr<Module> module) : BaseEventManager(std::move(module), NetworkType) {}
    };

    // The module's global Console: console commands no built-in handles.
    class ConsoleManager : public BaseEventManager
    {
    public:
        explicit ConsoleManager(std::weak_ptr<Module> module) : BaseEventManager(std::move(module), ConsoleType) {}
    };

    // The script classes BaseEventManager, EventManager, NetworkManager,
    // ConsoleManager and Event. Raise Lua errors: run protected.
    void RegisterBaseEventManager(lua_State* L);
    void RegisterNetworkManager(lua_State* L);
    void RegisterEventManager(lua_State* L);
    void RegisterConsoleManager(lua_State* L);
    void RegisterEvent(lua_State* L);
}
