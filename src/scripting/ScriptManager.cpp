/*
 * Keeps the server's loaded modules by name and carries work between them, the network and their
 * Lua states. Modules come from the folders under scripts; Load puts one into m_modules before its
 * scripts run and takes it out again if they fail, while Unload and UnloadAll take modules out of
 * the map before their unload handlers run, and changes are announced to clients through NetGame.
 * FireEvent and the other entry points build an argument table in a module's state under
 * protection and hand it to that module's event, network or console handlers. Tick decays each
 * module's error count, unloads modules with too many, and releases what KeepUntilTick held.
 */
#include "scripting/ScriptManager.h"

#include "scripting/NetworkValue.h"
#include "scripting/ValueClassCodec.h"

#include "core/ConfigManager.h"
#include "core/Logging.h"
#include "core/Process.h"
#include "core/Server.h"
#include "net/NetGame.h"
#include "net/RpcIds.h"
#include "scripting/EntityHandles.h"
#include "scripting/EventIds.h"
#include "scripting/EventManager.h"
#include "scripting/Module.h"
#include "scripting/NetworkValue.h"
#include "scripting/Protected.h"
#include "scripting/ScriptErrors.h"
#include "scripting/ValueClassCodec.h"
#include "shared/Fnv1a32.h"
#include "shared/Timer.h"
#include "world/Player.h"
#include "world/PlayerManager.h"

#include <boost/filesystem/operations.hpp>
#include <lua.hpp>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "BitStream.h"

namespace fs = boost::filesystem;

namespace vesk
{
    namespace
    {
        // Folds only ASCII letters, so the order does not depend on the locale.
        char FoldCase(char c)
        {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }

        void PushText(lua_State* L, const std::string& text)
        {
            lua_pushlstring(L, text.data(), text.size());
        }

        // Raises Lua errors: runs protected. A value the binding layer cannot
        // push becomes nil.
        void PushEventValue(lua_State* L, const EventValue& value)
        {
            struct Pusher
            {
                lua_State* L;
                void operator()(std::monostate) const { lua_pushnil(L); }
                void operator()(bool b) const { lua_pushboolean(L, b); }
                void operator()(double number) const { lua_pushnumber(L, number); }
                void operator()(const std::string& text) const { PushText(L, text); }
                void operator()(const std::weak_ptr<entities::StreamableObject>& entity) const
                {
                    lua::PushWeakEntity(L, entity);
                }
                void operator()(const std::weak_ptr<World>& world) const { lua::PushWeakWorld(L, world); }
            };
            // The top is saved so that a failed push still leaves exactly one value, nil, keeping
            // the key and value pairing the caller's lua_rawset expects.
            const int top = lua_gettop(L);
            try
            {
                std::visit(Pusher{L}, value);
            }
            catch (const std::exception&)
            {
                lua_settop(L, top);
                lua_pushnil(L);
            }
        }

        // Builds a table in the module's state with build (under protection)
        // and runs the manager's handlers of id with it. True when the
        // module has no handler for id or none returned false.
        template <typename Build>
        bool RunWithTable(Module& module, lua::exported::BaseEventManager* manager, uint32_t id, Build&& build)
        {
            lua_State* L = module.GetState();
            // No state, no manager or no subscription for id counts as not vetoed, so the event
            // still goes on in the other modules.
            if (!L || !manager || !manager->HasSubscriptions(id))
                return true;
            const int top = lua_gettop(L);
            try
            {
                // Room for the protected call and the new table must exist before anything is
                // pushed.
                if (!lua_checkstack(L, 4))
                    throw std::runtime_error("stack overflow");
                // One result is asked for, so the table the lambda fills is left at top + 1, which
                // is where RunHandlers reads it.
                lua::RunProtected(L, 0, 1, [&](lua_State* state) {
                    lua_newtable(state);
                    build(state);
                });
            }
            catch (const std::exception& e)
            {
                lua_settop(L, top);
                VLOG(error) << "Uncaught exception in module " << module.GetName() << " when running event " << id
                            << ": " << e.what();
                // A table that could not be built is logged and treated as not vetoed.
                return true;
            }
            const bool result = manager->RunHandlers(id, top + 1);
            // The table is popped whatever the handlers did, so the stack is left as it was found.
            lua_settop(L, top);
            return result;
        }
    }

    bool ModuleNameLess::operator()(const std::string& a, const std::string& b) const
    {
        // Names differing only in ASCII letter case compare as equal; bytes are compared unsigned,
        // so characters above 127 sort after all of ASCII.
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(FoldCase(x)) < static_cast<unsigned char>(FoldCase(y));
        });
    }

    ScriptManager::ScriptManager(Server* server) : m_server(server)
    {
        if (auto config = server ? server->GetConfigManager() : nullptr)
        {
            // MaxErrorCount and ErrorDecrementTime come from the Module section; without a config
            // manager the members keep the values they were declared with.
            m_maxErrorCount = config->GetValue<uint32_t>("Module", "MaxErrorCount", 5, 5);
            m_errorDecrementTime = config->GetValue<uint32_t>("Module", "ErrorDecrementTime", 500, 500);
        }
    }

    ScriptManager::~ScriptManager() = default;

    std::vector<std::string> ScriptManager::ListModuleFolders() const
    {
        std::vector<std::string> names;
        const fs::path scripts = fs::path(m_server->GetBasePath()) / "scripts";
        boost::system::error_code error;
        const bool exists = fs::exists(scripts, error);
        // A missing scripts folder is normal and gives no modules; any other failure to check it
        // skips the listing and reaches the log below.
        if (!exists && (!error || error == boost::system::errc::no_such_file_or_directory))
            return names;
        if (exists)
        {
            for (fs::directory_iterator it(scripts, error), end; !error && it != end; it.increment(error))
            {
                const std::string name = it->path().filename().string();
                // Skips files, names beginning with '.', and any folder whose name contains
                // "disabled" anywhere, such as "mymod-disabled"; that match is case-sensitive.
                if (fs::is_directory(it->status()) && !name.empty() && name.find("disabled") == std::string::npos &&
                    name[0] != '.')
                    names.push_back(name);
            }
        }
        // No folder means no modules; one that cannot be read would load none
        // without a word.
        if (error)
            VLOG(error) << "Failed to read the module folder scripts: " << error.message();
        return names;
    }

    void ScriptManager::LoadAll()
    {
        // A stop asked for meanwhile takes effect between modules: those
        // loaded get their unload as the process ends, the rest never load.
        for (const std::string& name : ListModuleFolders())
        {
            if (StopRequested())
                return;
            Load(name);
        }
        if (!StopRequested())
            OnModulesChanged(false);
    }

    void ScriptManager::Load(const std::string& name)
    {
        // A module already loaded under that name is left alone; Load never reloads.
        if (Find(name))
            return;
        std::shared_ptr<Module> module;
        try
        {
            module = std::make_shared<Module>(m_server, name);
        }
        catch (const std::exception& e)
        {
            // A module that cannot even be constructed is logged at info level and never enters
            // the map.
            VLOG(info) << "Failed to load module " << name << ": " << e.what();
            return;
        }
        // Entered before Load runs, so scripts running during their own load can find the module
        // by name.
        m_modules.emplace(module->GetName(), module);
        try
        {
            module->Load();
            const auto players = m_server->GetPlayerManager();
            const auto netGame = m_server->GetNetGame();
            // Players already connected get the client files now, sent to all of them through the
            // unassigned guid; SendClientScripts covers players who join later.
            if (players && netGame && players->GetPlayerCount() > 0)
                netGame->SendModuleFiles(module->GetName(), module->GetClientScripts(), RakNet::UNASSIGNED_RAKNET_GUID);
        }
        catch (const std::exception& e)
        {
            VLOG(error) << "Failed to load module " << name << ": " << e.what();
            // Its scripts ran only in part, and what they did set up (event
            // subscriptions, objects, sockets) would go on without the rest:
            // the module goes as a whole. It never saw ModuleLoad, so it gets
            // no ModuleUnload either; its teardown removes what it owns and
            // closes its state. A script that reloaded it meanwhile put
            // another module in its place, which stays.
            const auto entry = m_modules.find(module->GetName());
            if (entry != m_modules.end() && entry->second == module)
                m_modules.erase(entry);
            const std::string unloaded = module->GetName();
            // Dropping this local reference lets the teardown run now, unless something else still
            // holds the module.
            module.reset();
            VLOG(error) << "Unloaded module " << unloaded << " because it failed to load";
        }
    }

    bool ScriptManager::Unload(const std::string& name)
    {
        const auto module = Find(name);
        if (!module)
            return false;
        // Out of the map before its unload handlers run, so that one of them
        // unloading the module again finds nothing.
        m_modules.erase(module->GetName());
        module->Unload();
        // Clients are told of the unload only when the module has client scripts.
        const auto netGame = m_server->GetNetGame();
        if (netGame && !module->GetClientScripts().empty())
            netGame->SendModuleUnload(module->GetName());
        return true;
    }

    void ScriptManager::UnloadAll()
    {
        // The map is moved out and the moved-from member cleared, so it is surely empty while
        // unload handlers run; a module they load lands in the fresh map for Shutdown's next pass.
        const ModuleMap modules = std::move(m_modules);
        m_modules.clear();
        const auto netGame = m_server->GetNetGame();
        for (const auto& [name, module] : modules)
        {
            module->Unload();
            if (netGame && !module->GetClientScripts().empty())
                netGame->SendModuleUnload(name);
        }
    }

    void ScriptManager::Shutdown()
    {
        // An unload handler may load a module again (Console:Run), a few
        // times at most before it is given up on.
        for (int pass = 0; pass < 4 && (!m_modules.empty() || !m_kept.empty()); ++pass)
        {
            UnloadAll();
            const std::vector<std::shared_ptr<Module>> kept = std::move(m_kept);
            m_kept.clear();
        }
    }

    void ScriptManager::Reload(const std::string& name)
    {
        Unload(name);
        Load(name);
        // ModulesLoad fires and all clients are told the modules are ready, even when the new Load
        // failed.
        OnModulesChanged(false);
    }

    void ScriptManager::ReloadAll()
    {
        UnloadAll();
        // LoadAll announces the change itself, unless a stop was requested.
        LoadAll();
    }

    void ScriptManager::OnModulesChanged(bool suppressEvent, const std::shared_ptr<entities::Player>& player)
    {
        // suppressEvent skips only ModulesLoad; clients are told either way.
        if (!suppressEvent)
            FireEvent(events::ModulesLoad);
        const auto netGame = m_server ? m_server->GetNetGame() : nullptr;
        if (!netGame)
            return;
        if (player)
            netGame->SendRpc(rpcs::ModulesReadyRpc, player->GetGuid());
        else
        {
            // The broadcast carries an empty bit stream; a single player gets the rpc through
            // SendRpc instead.
            RakNet::BitStream empty;
            netGame->BroadcastRpc(rpcs::ModulesReadyRpc, empty);
        }
    }

    void ScriptManager::SendClientScripts(const std::shared_ptr<entities::Player>& player)
    {
        const auto netGame = m_server ? m_server->GetNetGame() : nullptr;
        if (netGame)
        {
            // player is dereferenced for its guid, so it must not be null while a NetGame exists.
            // Only modules with client scripts send files; OnModulesChanged then tells just this
            // player the modules are ready, without firing ModulesLoad.
            for (const auto& [name, module] : GetModules())
            {
                if (!module->GetClientScripts().empty())
                    netGame->SendModuleFiles(name, module->GetClientScripts(), player->GetGuid());
            }
        }
        OnModulesChanged(true, player);
    }

    std::shared_ptr<Module> ScriptManager::Find(const std::string& name) const
    {
        const auto found = m_modules.find(name);
        return found == m_modules.end() ? nullptr : found->second;
    }

    void ScriptManager::KeepUntilTick(std::shared_ptr<Module> module)
    {
        if (module)
            m_kept.push_back(std::move(module));
    }

    void ScriptManager::Tick()
    {
        // Released when this tick's work is done: no script of theirs runs
        // between ticks.
        const std::vector<std::shared_ptr<Module>> kept = std::move(m_kept);
        m_kept.clear();
        for (const auto& [name, module] : GetModules())
        {
            // Elapsed is the difference of Timer::Now values divided by 10000, compared with
            // ErrorDecrementTime. A decrement does not move the last error time, so once that time
            // has passed the count drops by one on every tick until it reaches zero or a new error
            // comes.
            const double elapsed = static_cast<double>(Timer::Now() - module->GetLastErrorTime()) / 10000.0;
            if (elapsed >= m_errorDecrementTime && module->GetErrorCount() > 0)
                module->SetErrorCount(module->GetErrorCount() - 1);
            // With the default limit of 5, a module whose count reaches 5 is unloaded on this
            // tick.
            if (module->GetErrorCount() >= m_maxErrorCount)
            {
                VLOG(error) << "Unloading module " << name << " due to excessive error count";
                Unload(name);
            }
        }
    }

    bool ScriptManager::FireEvent(uint32_t eventId, const EventArguments& arguments)
    {
        bool result = true;
        // Every module's handlers run even after one vetoes; the result is false when any module's
        // handlers returned false.
        for (const auto& [name, module] : GetModules())
        {
            const bool handled = RunWithTable(*module, module->GetEventManager().get(), eventId, [&](lua_State* L) {
                for (const auto& [key, value] : arguments)
                {
                    PushText(L, key);
                    PushEventValue(L, value);
                    lua_rawset(L, -3);
                }
            });
            result = handled && result;
        }
        return result;
    }

    bool ScriptManager::FireEvent(uint32_t eventId, const std::string& key,
        const std::shared_ptr<entities::StreamableObject>& entity)
    {
        // The entity goes in as a weak pointer, so the table does not keep it alive.
        return FireEvent(eventId, EventArguments{{key, std::weak_ptr<entities::StreamableObject>(entity)}});
    }

    bool ScriptManager::DeliverClientMessage(const std::string& moduleName, uint32_t messageId,
        RakNet::BitStream& value, const std::shared_ptr<entities::Player>& sender)
    {
        const auto module = Find(moduleName);
        lua_State* L = module ? module->GetState() : nullptr;
        const auto network = module ? module->GetNetworkManager() : nullptr;
        // A missing module, state or network manager, or no stack room, drops the message but
        // still counts as success.
        if (!L || !network || !lua_checkstack(L, 4))
            return true;
        const int top = lua_gettop(L);
        // The value lands at top + 1; false, the only false this method returns, marks a bit
        // stream that did not decode.
        if (!lua::ReadLuaValue(value, L, &lua::ValueClassCodec()))
            return false;
        if (!sender)
        {
            // Without a sender the decoded value is dropped and no handler runs.
            lua_settop(L, top);
            return true;
        }
        try
        {
            lua::RunProtected(L, 0, 1, [&](lua_State* state) {
                lua::PushWeakEntity(state, std::weak_ptr<entities::StreamableObject>(sender));
            });
        }
        catch (const std::exception&)
        {
            lua_settop(L, top);
            return true;
        }
        // Handlers get the decoded value at top + 1 and the sender entity at top + 2; their result
        // is not passed on.
        network->RunHandlers(messageId, top + 1, top + 2);
        lua_settop(L, top);
        return true;
    }

    void ScriptManager::FireClientModuleLoad(const std::string& moduleName,
        const std::shared_ptr<entities::Player>& player)
    {
        const auto module = Find(moduleName);
        if (!module)
            return;
        // The table holds only player, and whether a handler vetoes makes no difference here.
        RunWithTable(*module, module->GetEventManager().get(), events::ClientModuleLoad, [&](lua_State* L) {
            PushText(L, "player");
            PushEventValue(L, std::weak_ptr<entities::StreamableObject>(player));
            lua_rawset(L, -3);
        });
    }

    void ScriptManager::OfferConsoleCommand(const std::string& text, const std::vector<std::string>& words)
    {
        if (words.empty())
            return;
        // The FNV-1a hash of the first word is the subscription id in each module's console
        // manager, so a command matches only by the exact bytes of its first word.
        const uint32_t id = util::Fnv1a32(words.front());
        for (const auto& [name, module] : GetModules())
        {
            // A handler may have unloaded a module that comes later.
            if (Find(name) != module)
                continue;
            // For "kick bob now" the table is {[1]="bob", [2]="now", text="kick bob now",
            // command="kick"}; text is passed as given, not rebuilt from words, and every module
            // sees the command whatever a handler returns.
            RunWithTable(*module, module->GetConsoleManager().get(), id, [&](lua_State* L) {
                for (size_t i = 1; i < words.size(); ++i)
                {
                    PushText(L, words[i]);
                    lua_rawseti(L, -2, static_cast<int>(i));
                }
                PushText(L, text);
                lua_setfield(L, -2, "text");
                PushText(L, words.front());
                lua_setfield(L, -2, "command");
            });
        }
    }
}
