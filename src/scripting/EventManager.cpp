#include "scripting/EventManager.h"

#include "core/Logging.h"
#include "core/Server.h"
#include "scripting/DatabaseCallback.h"
#include "scripting/LuaValueCopy.h"
#include "scripting/Module.h"
#include "scripting/Protected.h"
#include "scripting/ScriptErrors.h"
#include "scripting/ScriptManager.h"
#include "scripting/StackRoom.h"
#include "shared/Fnv1a32.h"

#include <lua.hpp>
#include <luabind/object.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

namespace vesk::lua::exported
{
    namespace
    {
        // Handlers that fire events whose handlers fire events: each module
        // state limits only its own nesting, so a ring of modules would grow
        // the process stack without bound. Main thread only.
        constexpr int MaxHandlerNesting = 64;
        int handlerNesting = 0;

        struct HandlerNesting
        {
            HandlerNesting()
            {
                if (handlerNesting >= MaxHandlerNesting)
                    throw std::runtime_error("Exceeded maximum event nesting depth");
                ++handlerNesting;
            }
            ~HandlerNesting() { --handlerNesting; }
            HandlerNesting(const HandlerNesting&) = delete;
            HandlerNesting& operator=(const HandlerNesting&) = delete;
        };
    }

    Event::Event(std::weak_ptr<Module> owner, std::string name, uint8_t type, const luabind::object& instance,
                 const luabind::object& handler)
        : module(std::move(owner)), instance(instance), handler(handler), m_name(std::move(name)), m_type(type)
    {
    }

    BaseEventManager::BaseEventManager(std::weak_ptr<Module> module, uint8_t type)
        : m_module(std::move(module)), m_type(type)
    {
    }

    BaseEventManager::~BaseEventManager() = default;

    std::shared_ptr<Event> BaseEventManager::Subscribe(const std::string& name, const luabind::object& handler)
    {
        return SubscribeInstance(name, luabind::object(), handler);
    }

    std::shared_ptr<Event> BaseEventManager::SubscribeInstance(const std::string& name,
                                                               const luabind::object& instance,
                                                               const luabind::object& handler)
    {
        if (luabind::type(handler) != LUA_TFUNCTION)
        {
            lua_State* L = handler.interpreter();
            lua_pushliteral(L, "Handler must be a function");
            throw luabind::error(L);
        }
        auto event = std::make_shared<Event>(m_module, name, m_type, instance, handler);
        m_subscriptions[util::Fnv1a32(name)].push_back(event);
        return event;
    }

    void BaseEventManager::Unsubscribe(Event* event)
    {
        if (!event)
            throw std::runtime_error("Cannot unsubscribe event: does not exist (Already unsubscribed?)");
        if (event->GetType() != m_type)
            throw std::runtime_error("Cannot unsubscribe event: incorrect event type");
        const auto list = m_subscriptions.find(util::Fnv1a32(event->GetName()));
        if (list == m_subscriptions.end())
            return;
        auto& events = list->second;
        const auto found = std::find_if(events.begin(), events.end(),
                                        [event](const std::shared_ptr<Event>& e) { return e.get() == event; });
        if (found == events.end())
            return;
        event->Disable();
        // The erased event may be the one whose call is running: it stays
        // alive through the dispatch's copy and the call's own pin.
        events.erase(found);
        if (events.empty())
            m_subscriptions.erase(list);
    }

    void BaseEventManager::UnsubscribeAll()
    {
        // Moved out first: destroying an event releases its references, and
        // nothing may find the map half cleared.
        auto subscriptions = std::move(m_subscriptions);
        m_subscriptions.clear();
    }

    bool BaseEventManager::RunHandlers(uint32_t id, int args, int extra)
    {
        const auto list = m_subscriptions.find(id);
        if (list == m_subscriptions.end())
            return true;
        // The module stays alive for the whole run, even when a handler
        // unloads it: nothing may run in a closed state.
        const std::shared_ptr<Module> module = m_module.lock();
        if (!module || !module->GetState())
            return true;
        lua_State* L = module->GetState();
        const std::vector<std::shared_ptr<Event>> events = list->second;
        const int top = lua_gettop(L);
        args = args ? lua_absindex(L, args) : 0;
        extra = extra ? lua_absindex(L, extra) : 0;

        bool result = true;
        for (const auto& event : events)
        {
            if (!event->IsEnabled())
                continue;
            try
            {
                CheckRoomForScriptCall();
                const HandlerNesting nesting;
                DatabaseCallback call(L);
                if (!lua_checkstack(L, 6))
                    throw std::runtime_error("stack overflow");
                lua_pushcfunction(L, &LuaErrorHandler);
                const int handler = lua_gettop(L);
                event->handler.Push(L);
                event->instance.Push(L);
                const bool withInstance = lua_toboolean(L, -1);
                if (!withInstance)
                    lua_pop(L, 1);
                args ? lua_pushvalue(L, args) : lua_pushnil(L);
                extra ? lua_pushvalue(L, extra) : lua_pushnil(L);
                const int status = lua_pcall(L, withInstance ? 3 : 2, 1, handler);
                if (status != LUA_OK)
                {
                    const std::string text = ErrorText(L, -1);
                    lua_settop(L, top);
                    module->ReportScriptError(
                        "Lua error in module " + module->GetName() + " when running event " + event->GetName() + ": ",
                        text);
                    break;
                }
                if (lua_type(L, -1) == LUA_TBOOLEAN && !lua_toboolean(L, -1))
                    result = false;
                lua_settop(L, top);
                call.Succeeded();
            }
            catch (const std::exception& e)
            {
                lua_settop(L, top);
                VLOG(error) << "Uncaught exception in module " << module->GetName() << " when running event "
                            << event->GetName() << ": " << e.what();
                break;
            }
        }
        return result;
    }

    namespace
    {
        // The sender's value, taken once before any receiver runs: a
        // receiver's finaliser may fire an event back into the sender that
        // changes the table, and a walk of it then would raise in the
        // sender's state, outside any protected call of it.
        CopiedValue TakeArguments(const luabind::object& args)
        {
            lua_State* from = args.interpreter();
            if (!lua_checkstack(from, 1))
                throw std::runtime_error("Failed to marshal value: out of stack space");
            args.push(from);
            try
            {
                CopiedValue copy = TakeLuaValue(from, -1);
                lua_pop(from, 1);
                return copy;
            }
            catch (...)
            {
                lua_pop(from, 1);
                throw;
            }
        }

        // The copy in one receiver. What fails there (a finaliser of the
        // receiver that raises while the copy is built, a memory error) is
        // that receiver's failure: it misses this event, reported and counted
        // as an error of one of its handlers, and the others still get it.
        bool BuildArguments(Module& receiver, lua_State* L, const CopiedValue& copy, const std::string& name)
        {
            try
            {
                PushLuaValue(L, copy);
                return true;
            }
            catch (const std::exception& e)
            {
                receiver.ReportScriptError(
                    "Lua error in module " + receiver.GetName() + " when running event " + name + ": ",
                    std::string("Failed to copy the event's arguments: ") + e.what());
                return false;
            }
        }
    }

    bool EventManager::Fire(const std::string& name, const luabind::object& args)
    {
        // Refused here, the error is the sender's, which went too deep.
        CheckRoomForNestedCall();
        const std::shared_ptr<Module> caller = GetModule();
        if (!caller)
            return false;
        Server* server = caller->GetServer();
        const auto scripts = server ? server->GetScriptManager() : nullptr;
        if (!scripts)
            return true;
        const uint32_t id = util::Fnv1a32(name);
        const bool hasArgs = args.is_valid() && luabind::type(args) != LUA_TNIL;
        std::optional<CopiedValue> copy;
        bool result = true;
        for (const auto& [moduleName, module] : scripts->GetModules())
        {
            const auto events = module->GetEventManager();
            lua_State* L = module->GetState();
            if (!events || !L || !events->HasSubscriptions(id))
                continue;
            const int top = lua_gettop(L);
            if (hasArgs)
            {
                // The sender's own errors (a value it may not send) are
                // raised to it before anything is built.
                if (!copy)
                    copy = TakeArguments(args);
                if (!BuildArguments(*module, L, *copy, name))
                    continue;
            }
            else
                lua_pushnil(L);
            result = events->RunHandlers(id, top + 1) && result;
            lua_settop(L, top);
        }
        return result;
    }

    bool EventManager::Fire(const std::string& name)
    {
        return Fire(name, luabind::object());
    }
}
