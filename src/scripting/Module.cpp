/*
 * Builds and runs one script module: a Lua state bound to a folder under scripts, with the
 * server's script API registered into it. The constructor resolves and checks the folder. Load
 * then calls CreateState and RegisterApi, runs the shared and server trees through RunFolder,
 * LoadScript and RunFile, gathers and compresses the client scripts, and fires ModuleLoad. The
 * registry maps the addresses of two file-local constants to the module pointer and its name,
 * which GetModuleFromState and ModuleNameOf read back. Unload and the destructor each roll back
 * the database transaction keyed by the state's address, and a script file runs only when its real
 * path stays inside its confinement root.
 */
#include "scripting/Module.h"

#include "api/Api.h"
#include "api/Chat.h"
#include "api/LuaServer.h"
#include "core/ConfigManager.h"
#include "core/Logging.h"
#include "core/Server.h"
#include "scripting/Binding.h"
#include "scripting/ConfinedFolder.h"
#include "scripting/DatabaseCallback.h"
#include "scripting/EntityHandles.h"
#include "scripting/EventIds.h"
#include "scripting/EventManager.h"
#include "scripting/IoLibrary.h"
#include "scripting/Protected.h"
#include "scripting/Removable.h"
#include "scripting/Sandbox.h"
#include "scripting/ScriptErrors.h"
#include "scripting/StateClose.h"
#include "scripting/WeakHandle.h"
#include "world/Checkpoint.h"
#include "world/Player.h"
#include "world/StaticObject.h"
#include "world/Vehicle.h"
#include "world/World.h"
#include "world/WorldManager.h"
#include "shared/Compression.h"
#include "shared/Database.h"
#include "shared/Timer.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>
#include <lua.hpp>
#include <luabind/class_info.hpp>
#include <luabind/luabind.hpp>
#include <luabind/object.hpp>

#include <iomanip>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace vesk
{
    namespace
    {
        // Its address is the registry key of a state's module. Scripts reach
        // neither the registry nor a light userdata of this address.
        const char moduleKey = 0;
        // And of its name, which stays while the state closes: the module is
        // gone from it by then, but finalisers still print.
        const char moduleNameKey = 0;

#ifdef _WIN32
        // A search template appended to a folder in BuildSearchPath, giving for example
        // ".../packages/?.dll;"; the trailing semicolon separates it from the next template.
        const char* const nativeLibrary = "?.dll;";
#else
        const char* const nativeLibrary = "?.so;";
#endif

        // The length is passed explicitly, so a value with zero bytes in it is kept whole;
        // lua_setglobal pops the pushed string.
        void SetGlobalString(lua_State* L, const char* name, const std::string& value)
        {
            lua_pushlstring(L, value.data(), value.size());
            lua_setglobal(L, name);
        }

        bool IsInitScript(const fs::path& path)
        {
            // Only the file name is compared, so an init script in any subfolder of a walked tree
            // also counts.
            return lua::EqualsNoCase(path.filename().string(), "_init.lua");
        }

        bool IsLuaFile(const fs::path& path)
        {
            // extension() includes the dot, so "main.LUA" gives ".LUA", which matches here.
            return lua::EqualsNoCase(path.extension().string(), ".lua");
        }

        // Every entry of a tree, directories before their contents; links to
        // folders are not followed.
        std::vector<fs::path> WalkTree(const fs::path& folder)
        {
            // Collected up front so RunFolder can make two passes over the same list. The
            // iterator's throwing form is used, so an unreadable subfolder ends the walk with a
            // filesystem_error.
            std::vector<fs::path> entries;
            for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
                entries.push_back(it->path());
            return entries;
        }

        bool FolderExists(const fs::path& folder)
        {
            boost::system::error_code error;
            // The error_code form never throws: an unreadable or over-long path gives a status
            // that exists() reports as absent.
            return fs::exists(fs::status(folder, error));
        }

        std::string ReadFile(const fs::path& path)
        {
            // Binary mode keeps line endings unchanged, so the client text is the file's exact
            // bytes.
            fs::ifstream file(path, std::ios::binary);
            if (!file)
                throw std::runtime_error("Failed to read " + path.string());
            return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }

        // A module name is one folder directly under scripts.
        bool IsFolderName(const std::string& name)
        {
            // "alpha" passes, while "", "..", "a/b" and "..\\x" fail, so the name can only be one
            // entry directly under scripts.
            return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                   name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
        }
    }

    Module::Module(Server* server, const std::string& name)
        : m_server(server), m_database(server->GetDatabase()), m_name(name)
    {
        // Error timing starts from construction, not from zero.
        m_lastErrorTime = Timer::Now();
        const fs::path scripts = fs::path(server->GetBasePath()) / "scripts";
        // A bad name and a missing folder both give this one message.
        const char* const missing = "Module can't be loaded because the path does not exist";
        // A name from the console must not lead out of scripts.
        if (!IsFolderName(name))
            throw std::runtime_error(missing);
        // A name the file system refuses (too long, say) names no folder:
        // its look-ups take the error codes rather than throw their own text.
        boost::system::error_code error;
        // The folder's own spelling, the exact one first: on a file system
        // that tells case apart, ALPHA still finds alpha.
        if (!fs::exists(scripts / name, error) && FolderExists(scripts))
        {
            // Entered only when the exact spelling is absent; the first case-insensitive match in
            // directory order wins, and with none m_name keeps the caller's spelling.
            for (fs::directory_iterator it(scripts), end; it != end; ++it)
            {
                const std::string entry = it->path().filename().string();
                if (lua::EqualsNoCase(entry, name))
                {
                    m_name = entry;
                    break;
                }
            }
        }
        // Built from m_name, so it uses the spelling found above.
        m_folder = scripts / m_name;
        if (!fs::is_directory(m_folder, error))
            throw std::runtime_error(missing);
        // This overload throws filesystem_error if the folder can't be read.
        if (fs::is_empty(m_folder))
            throw std::runtime_error("Module can't be loaded because the path is empty");
        // The resolved folder that IsScriptFile measures module scripts against; canonical throws
        // if resolution fails.
        m_canonicalFolder = fs::canonical(m_folder);
        m_confinedFolder = std::make_shared<const lua::ConfinedFolder>(
            std::vector<std::string>{m_canonicalFolder.string(), fs::absolute(m_folder).string()});
    }

    Module::~Module()
    {
        // One at a time, each out of the set before its removal: removing one
        // can remove others (a handler of another module reacting to the
        // entities that go with a world), and those leave the set as they go.
        std::set<Removable*>& removables = *m_removables;
        while (!removables.empty())
        {
            // The front entry is taken fresh on each pass, since Remove may erase other entries
            // and would leave a held iterator dangling.
            Removable* removable = *removables.begin();
            removables.erase(removables.begin());
            removable->Remove();
        }

        // Subscriptions hold references into the state.
        m_events.reset();
        m_network.reset();
        m_console.reset();

        if (m_state)
        {
            // Finalisers that run while the state closes must not find the
            // module any more.
            lua_pushnil(m_state);
            lua_rawsetp(m_state, LUA_REGISTRYINDEX, &moduleKey);
            lua::CloseState(m_state);
            // Left open, the module's transaction would take in every other
            // module's writes; the closed state's address still names it.
            // The rollback is logged.
            if (const auto database = m_database.lock())
            {
                database->RollBackTransactionOf(m_state);
                database->ForgetCaller(m_state);
            }
        }
        // Finalisers may still have called it.
        m_chat.reset();
    }

    void Module::CreateState()
    {
        // luaL_newstate returns null when it can't allocate.
        lua_State* L = luaL_newstate();
        if (!L)
            throw std::runtime_error("Failed to create lua state");
        // Stored before any further step, so that if a later step throws, the destructor still
        // closes the state.
        m_state = L;
        lua_atpanic(L, &lua::PanicHandler);
        // Named by the state's address, the same key the destructor passes to
        // RollBackTransactionOf and ForgetCaller.
        if (const auto database = m_database.lock())
            database->NameCaller(L, "module " + m_name);

        lua::RunProtected(L, 0, 0, [this](lua_State* L) {
            lua_pushlightuserdata(L, this);
            // Read back by GetModuleFromState; the destructor sets it to nil before closing.
            lua_rawsetp(L, LUA_REGISTRYINDEX, &moduleKey);
            lua_pushlstring(L, m_name.data(), m_name.size());
            // A copy owned by the state, so ModuleNameOf's pointer stays valid until the state is
            // closed.
            lua_rawsetp(L, LUA_REGISTRYINDEX, &moduleNameKey);
            // _G has no metatable yet, so these run no script code.
            SetGlobalString(L, "module_name", m_name);
            lua_pushlightuserdata(L, this);
            lua_setglobal(L, "__MODULE_INSTANCE");
            lua_pushlightuserdata(L, m_server);
            lua_setglobal(L, "__SERVICE_INSTANCE");
            SetGlobalString(L, "__BASE_PATH", m_folder.string());
        });

        // The libraries are opened and trimmed before luabind and the API are added on top of
        // them.
        SetupSandbox();

        lua::RunProtected(L, 0, 0, &luabind::open);
        lua::InstallBindingConventions(L);
        // luabind keeps this callback for the whole process, not per state; every module sets the
        // same handler.
        luabind::set_pcall_callback(&lua::LuaErrorHandler);

        // weak_from_this is empty unless the module is owned by a shared_ptr, so the managers hold
        // only a weak link back and don't keep it alive.
        m_events = std::make_shared<lua::exported::EventManager>(weak_from_this());
        m_network = std::make_shared<lua::exported::NetworkManager>(weak_from_this());
        m_console = std::make_shared<lua::exported::ConsoleManager>(weak_from_this());
        // Made last; the destructor drops it only after the state is closed.
        m_chat = std::make_shared<api::Chat>(weak_from_this());
        // RegisterApi exposes them.
    }

    void Module::SetupSandbox()
    {
        lua::RunProtected(m_state, 0, 0, [this](lua_State* L) {
            lua::OpenSandboxedLibraries(L, *this);
        });
    }

    void Module::RegisterApi()
    {
        lua_State* L = m_state;
        // Bases come before the classes that name them. Each step arrives
        // with the code it registers, in this order, each write into the
        // state protected:
        //  1. RegisterLuaServer: the math types (Vector2, Vector3, Angle,
        //     Transform2, Transform3, math.clamp, math.lerp), then the class of
        //     the global Server
        lua::RunProtected(L, 0, 0, &api::RegisterLuaServer);
        //  2. RegisterBaseEventManager
        lua::RunProtected(L, 0, 0, &lua::exported::RegisterBaseEventManager);
        //  3. RegisterNetworkManager
        lua::RunProtected(L, 0, 0, &lua::exported::RegisterNetworkManager);
        //  4. RegisterEventManager
        lua::RunProtected(L, 0, 0, &lua::exported::RegisterEventManager);
        //  5. RegisterConsoleManager
        lua::RunProtected(L, 0, 0, &lua::exported::RegisterConsoleManager);
        //  6. RegisterUdpSocket
        lua::RunProtected(L, 0, 0, &api::RegisterUdpSocket);
        //  7. RegisterChat
        lua::RunProtected(L, 0, 0, &api::RegisterChat);
        //  8. RegisterEvent
        lua::RunProtected(L, 0, 0, &lua::exported::RegisterEvent);
        //  9. StreamableObject::RegisterLua
        lua::RunProtected(L, 0, 0, &entities::StreamableObject::RegisterLua);
        // 10. Player::Register
        lua::RunProtected(L, 0, 0, static_cast<void (*)(lua_State*)>(&entities::Player::Register));
        // 11. Vehicle::RegisterLua
        lua::RunProtected(L, 0, 0, &entities::Vehicle::RegisterLua);
        // 12. Checkpoint::RegisterLua
        lua::RunProtected(L, 0, 0, &entities::Checkpoint::RegisterLua);
        // 13. StaticObject::RegisterLua
        lua::RunProtected(L, 0, 0, &entities::StaticObject::RegisterLua);
        // 14. World::RegisterLua
        lua::RunProtected(L, 0, 0, &World::RegisterLua);
        // 15. RegisterColour (FNV, Color, AssetLocation)
        lua::RunProtected(L, 0, 0, &api::RegisterColour);
        // 16. RegisterCommonGlobals
        lua::RunProtected(L, 0, 0, &api::RegisterCommonGlobals);
        // 17. RegisterTableHelpers
        lua::RunProtected(L, 0, 0, &api::RegisterTableHelpers);
        // 18. RegisterStringHelpers
        lua::RunProtected(L, 0, 0, &api::RegisterStringHelpers);
        // 19. RegisterSql
        lua::RunProtected(L, 0, 0, &api::RegisterSql);
        // 20. RegisterSteamId
        lua::RunProtected(L, 0, 0, &api::RegisterSteamId);
        // 21. RegisterMd5, RegisterSha1, RegisterSha256
        lua::RunProtected(L, 0, 0, &api::RegisterMd5);
        // Any step that throws leaves RegisterApi at once, so the later steps don't run and Load
        // stops before any script.
        lua::RunProtected(L, 0, 0, &api::RegisterSha1);
        lua::RunProtected(L, 0, 0, &api::RegisterSha256);
        // 22. RegisterSymbolTables
        lua::RunProtected(L, 0, 0, &api::RegisterSymbolTables);
        // 23. RegisterIoLibrary
        lua::RunProtected(L, 0, 0, &lua::RegisterIoLibrary);
        // 24. RegisterConfigManager
        lua::RunProtected(L, 0, 0, &api::RegisterConfigManager);
        // 25. RegisterTimer
        lua::RunProtected(L, 0, 0, &api::RegisterTimer);
        // 26. The class-information functions.
        lua::RunProtected(L, 0, 0, &luabind::bind_class_info);
        // 27. The globals Server, Chat, SQL, Events, Network, Console, Config
        //     and DefaultWorld, in this order.
        lua::RunProtected(L, 0, 0, [this](lua_State* L) { SetApiGlobals(L); });
        // 28. What the server's own code finds among them while the state
        //     closes.
        lua::RunProtected(L, 0, 0, &lua::KeepServerGlobals);
    }

    void Module::SetApiGlobals(lua_State* L)
    {
        // Held weakly: a state that outlives the server or its module finds
        // them gone, not freed.
        luabind::object globals = luabind::globals(L);
        // When the server or its Lua server is missing, the global Server stays nil.
        if (m_server && m_server->GetLuaServer())
            globals["Server"] = lua::WeakHandle<LuaServer>(m_server->GetLuaServer());
        globals["Chat"] = lua::WeakHandle<api::Chat>(m_chat);
        // The SQL global uses the server's database at this moment, not the module's weak copy.
        if (m_server)
            api::SetSqlGlobal(L, m_server->GetDatabase());
        globals["Events"] = lua::WeakHandle<lua::exported::EventManager>(m_events);
        globals["Network"] = lua::WeakHandle<lua::exported::NetworkManager>(m_network);
        globals["Console"] = lua::WeakHandle<lua::exported::ConsoleManager>(m_console);
        if (m_server && m_server->GetConfigManager())
            globals["Config"] = m_server->GetConfigManager().get();
        if (m_server && m_server->GetWorldManager())
            globals["DefaultWorld"] = lua::WeakHandle<World>(m_server->GetWorldManager()->GetDefaultWorld());
    }

    void Module::Load()
    {
        // Alive for the whole load, even when a script unloads it.
        const std::shared_ptr<Module> self = weak_from_this().lock();
        // CreateState must come first, since RegisterApi writes into m_state and uses the managers
        // it makes.
        CreateState();
        RegisterApi();
        VLOG(info) << "Loading module " << m_name;

        bool succeeded = true;
        // Unrestricted modules first run the server's lua/autorun trees, without logging each
        // file.
        if (IsUnrestricted())
        {
            const fs::path autorun = fs::path(m_server->GetBasePath()) / "lua" / "autorun";
            // The call is written first so that every folder still runs after an earlier failure;
            // succeeded && RunFolder would skip it.
            succeeded = RunFolder(autorun / "shared", false) && succeeded;
            succeeded = RunFolder(autorun / "server", false) && succeeded;
            // Client scripts end up in this order: autorun shared, autorun client, module shared,
            // module client. Shared files are both run here and sent to clients.
            CollectClientScripts(autorun / "shared");
            CollectClientScripts(autorun / "client");
        }
        succeeded = RunFolder(m_folder / "shared", true) && succeeded;
        succeeded = RunFolder(m_folder / "server", true) && succeeded;
        CollectClientScripts(m_folder / "shared");
        CollectClientScripts(m_folder / "client");

        for (ClientScript& script : m_clientScripts)
        {
            // Empty texts are left as they are, not compressed.
            if (script.text.empty())
                continue;
            try
            {
                script.text = CompressString(script.text);
            }
            catch (const compression_error& e)
            {
                // Unlike script errors, a compression failure aborts Load, before ModuleLoad
                // fires.
                throw std::runtime_error(
                    (boost::format("Failed to compress client-side Lua in module %s: %s") % m_name % e.what()).str());
            }
        }

        // Fires even when some scripts failed; only the log line tells the two cases apart.
        m_events->RunHandlers(events::ModuleLoad);
        VLOG(info) << "Module " << m_name << (succeeded ? " loaded successfully" : " loaded with errors");
    }

    void Module::Unload()
    {
        const std::shared_ptr<Module> self = weak_from_this().lock();
        // m_events is null when CreateState never ran, and then no handlers fire.
        if (m_events)
            m_events->RunHandlers(events::ModuleUnload);
        // Ended now, before the next module's unload handlers run: they
        // would write into it and lose their rows with it. The rollback is
        // logged.
        if (const auto database = m_database.lock(); database && m_state)
            database->RollBackTransactionOf(m_state);
        VLOG(info) << "Module " << m_name << " unloaded successfully";
    }

    bool Module::RunFolder(const fs::path& folder, bool logEachFile)
    {
        // A missing folder counts as success.
        if (!FolderExists(folder))
            return true;
        // An empty root, as when autorun can't be resolved, makes IsScriptFile reject every entry.
        const fs::path root = ConfinementRoot(folder);
        const std::vector<fs::path> entries = WalkTree(folder);
        bool succeeded = true;
        for (const fs::path& entry : entries)
        {
            // First pass: every _init.lua in the tree, including any under folder/packages, in
            // walk order (a directory before its contents).
            if (IsInitScript(entry) && IsScriptFile(entry, root))
                succeeded = LoadScript(entry, logEachFile) && succeeded;
        }
        const fs::path packages = folder / "packages";
        for (const fs::path& entry : entries)
        {
            // Second pass: the other .lua files, leaving out anything under folder/packages in any
            // letter case. With shared/a.lua and shared/packages/p.lua, only a.lua runs here.
            if (IsLuaFile(entry) && !IsInitScript(entry) && !lua::IsPathWithinNoCase(packages, entry) &&
                IsScriptFile(entry, root))
                succeeded = LoadScript(entry, logEachFile) && succeeded;
        }
        return succeeded;
    }

    bool Module::LoadScript(const fs::path& path, bool logIt)
    {
        if (logIt)
        {
            std::ostringstream quoted;
            // A quote in the path is written as &" and an ampersand as &&, so a"b.lua is logged as
            // "a&"b.lua".
            quoted << std::quoted(lua::MakeRelativePath(path, m_folder).string(), '"', '&');
            VLOG(info) << "\tLoading script " << quoted.str();
        }
        try
        {
            return RunFile(path.string());
        }
        catch (const std::exception& e)
        {
            // Exceptions are caught per file, so one broken file doesn't stop the rest of the
            // folder.
            VLOG(error) << "Exception while loading " << path.string() << ": " << e.what();
            return false;
        }
    }

    namespace
    {
        // Compiles under protection (making the chunk name allocates) and
        // calls with the message handler; logs what fails.
        template <typename Compile>
        bool RunChunk(lua_State* L, const std::string& loadPrefix, const std::string& runPrefix, Compile&& compile)
        {
            // The message handler goes at top + 1, the index lua_pcall later takes as its handler.
            const int top = lua_gettop(L);
            lua_pushcfunction(L, &lua::LuaErrorHandler);
            int status = LUA_OK;
            try
            {
                // Compilation leaves exactly one value: the chunk, or an error message when status
                // is not LUA_OK.
                lua::RunProtected(L, 0, 1, [&](lua_State* state) { status = compile(state); });
            }
            catch (const std::exception& e)
            {
                // Every failure path restores the stack to top, removing the handler and anything
                // pushed.
                lua_settop(L, top);
                lua::LogLuaError(loadPrefix, e.what());
                return false;
            }
            if (status != LUA_OK)
            {
                const std::string text = lua::ErrorText(L, -1);
                lua_settop(L, top);
                lua::LogLuaError(loadPrefix, text);
                return false;
            }
            // Built before the call; Succeeded is reached only when the chunk ran without error.
            lua::DatabaseCallback call(L);
            // All results are accepted and then dropped by the lua_settop below.
            if (lua_pcall(L, 0, LUA_MULTRET, top + 1) != LUA_OK)
            {
                const std::string text = lua::ErrorText(L, -1);
                lua_settop(L, top);
                lua::LogLuaError(runPrefix, text);
                return false;
            }
            lua_settop(L, top);
            call.Succeeded();
            return true;
        }
    }

    bool Module::RunFile(const std::string& path)
    {
        // Before CreateState there is no state, and nothing runs.
        if (!m_state)
            return false;
        const std::shared_ptr<Module> self = weak_from_this().lock();
        const std::string loadPrefix = (boost::format("Failed to load Lua in module %s: ") % m_name).str();
        // Only the file name is used, not the folder it sits in.
        const std::string runPrefix = (boost::format("Failed to run file %s in module %s: ") %
                                       fs::path(path).filename().string() % m_name).str();
        // "t" makes the loader reject precompiled chunks.
        const char* mode = GetChunkMode();
        return RunChunk(m_state, loadPrefix, runPrefix,
                        [&](lua_State* L) { return luaL_loadfilex(L, path.c_str(), mode); });
    }

    bool Module::RunString(const std::string& text)
    {
        if (!m_state)
            return false;
        const std::shared_ptr<Module> self = weak_from_this().lock();
        const std::string loadPrefix = (boost::format("Failed to load Lua in module %s: ") % m_name).str();
        const std::string runPrefix = (boost::format("Failed to run string in module %s: ") % m_name).str();
        const char* mode = GetChunkMode();
        return RunChunk(m_state, loadPrefix, runPrefix, [&](lua_State* L) {
            // The text itself serves as the chunk name, which c_str cuts at the first zero byte;
            // the code itself is loaded at its full size.
            return luaL_loadbufferx(L, text.data(), text.size(), text.c_str(), mode);
        });
    }

    void Module::CollectClientScripts(const fs::path& folder)
    {
        if (!FolderExists(folder))
            return;
        const fs::path root = ConfinementRoot(folder);
        // Unlike RunFolder, there is no packages exclusion and a single pass: init scripts and
        // files under packages are gathered in walk order.
        for (const fs::path& entry : WalkTree(folder))
        {
            if (!IsLuaFile(entry) || !IsScriptFile(entry, root))
                continue;
            ClientScript script;
            script.isInit = IsInitScript(entry);
            script.path = lua::MakeRelativePath(entry, m_folder).string();
            // A read failure throws and, being uncaught in Load, aborts the load.
            script.text = ReadFile(entry);
            m_clientScripts.push_back(std::move(script));
        }
    }

    bool Module::IsScriptFile(const fs::path& path, const fs::path& root) const
    {
        boost::system::error_code error;
        // status follows links, so a link to a regular file passes this check; the canonical path
        // below then decides.
        if (root.empty() || !fs::is_regular_file(fs::status(path, error)))
            return false;
        const fs::path canonical = fs::canonical(path, error);
        // A link inside the module that points outside its folder resolves outside root and is
        // rejected, as is any path that canonical fails on.
        return !error && lua::IsPathWithin(root, canonical);
    }

    fs::path Module::ConfinementRoot(const fs::path& folder) const
    {
        // Trees under the module folder are checked against the resolved module folder; any other
        // tree is taken to be under autorun.
        if (lua::IsPathWithin(m_folder, folder))
            return m_canonicalFolder;
        boost::system::error_code error;
        const fs::path autorun = fs::canonical(fs::path(m_server->GetBasePath()) / "lua" / "autorun", error);
        // The empty path on failure makes every file in that tree fail IsScriptFile.
        return error ? fs::path() : autorun;
    }

    void Module::ReportScriptError(const std::string& prefix, const std::string& text)
    {
        lua::LogLuaError(prefix, text);
        CountError();
    }

    void Module::CountError()
    {
        ++m_errorCount;
        m_lastErrorTime = Timer::Now();
    }

    std::string Module::BuildSearchPath(const std::string& kind, const Module* module)
    {
        // Without a module or a server, no search path is given.
        if (!module || !module->m_server)
            return "";
        const fs::path own = module->m_folder / "server" / "packages";
        const fs::path shared = fs::path(module->m_server->GetBasePath()) / "lua" / "packages";
        if (kind == "path")
        {
            // With module folder M and base B:
            // "M/server/packages/?.lua;M/server/packages/?/init.lua;B/lua/packages/?.lua;B/lua/packages/?/init.lua;".
            // The module's own packages come first and win over the shared ones.
            return (own / "?.lua;").string() + (own / "?" / "init.lua;").string() + (shared / "?.lua;").string() +
                   (shared / "?" / "init.lua;").string();
        }
        // Restricted modules get an empty cpath, so no native library is ever found for them.
        if (kind == "cpath" && module->IsUnrestricted())
            return (own / nativeLibrary).string() + (shared / nativeLibrary).string();
        return "";
    }

    const char* Module::GetChunkMode() const
    {
        // "bt" accepts both compiled and text chunks; "t" accepts text only.
        return IsUnrestricted() ? "bt" : "t";
    }

    bool Module::IsUnrestricted() const
    {
        return m_server && m_server->IKnowWhatImDoing;
    }

    namespace lua
    {
        Module* GetModuleFromState(lua_State* L)
        {
            lua_rawgetp(L, LUA_REGISTRYINDEX, &moduleKey);
            // lua_touserdata gives null for the nil that the destructor stores and for a state
            // that never stored a module, and both cases throw.
            void* module = lua_touserdata(L, -1);
            lua_pop(L, 1);
            if (!module)
                throw std::runtime_error("Failed to get Lua module from state!");
            return static_cast<Module*>(module);
        }

        const char* ModuleNameOf(lua_State* L) noexcept
        {
            lua_rawgetp(L, LUA_REGISTRYINDEX, &moduleNameKey);
            // lua_tostring gives null when no name is stored. The pointer stays valid after the
            // pop, because the registry still holds the string.
            const char* name = lua_tostring(L, -1);
            lua_pop(L, 1);
            return name;
        }
    }
}
