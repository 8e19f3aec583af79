#pragma once

#include "scripting/ClientScript.h"
#include "scripting/DescriptorBudget.h"

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct lua_State;

namespace sqlite3pp
{
    class database;
}

namespace vesk
{
    class Removable;
    class Server;

    namespace api
    {
        class Chat;
    }

    namespace lua
    {
        class ConfinedFolder;
    }

    namespace lua::exported
    {
        class EventManager;
        class NetworkManager;
        class ConsoleManager;
    }

    // A script module: one folder under scripts with a Lua state of its own.
    // Owns the objects its scripts made through the script API.
    class Module : public std::enable_shared_from_this<Module>
    {
    public:
        // A module without a server or folder, only owning removables.
        Module() = default;
        // folder = base path / scripts / name. Throws when the folder is
        // missing or empty; the name takes the folder's own spelling.
        Module(Server* server, const std::string& name);
        // Removes every object the module still owns, drops the event
        // managers, closes the state, and only then drops Chat, which the
        // state's finalisers may still call.
        ~Module();

        Module(const Module&) = delete;
        Module& operator=(const Module&) = delete;

        // Makes the state, runs the shared and server scripts, gathers and
        // compresses the client scripts and fires ModuleLoad. Script errors
        // are logged ("loaded with errors"); other failures throw.
        void Load();
        // Fires ModuleUnload into this module and logs the unload.
        void Unload();

        // Runs every script of a folder tree: each _init.lua first, then the
        // other .lua files outside folder/packages. Only regular files whose
        // real path lies inside the module (or autorun) folder run. True when
        // none failed.
        bool RunFolder(const boost::filesystem::path& folder, bool logEachFile);
        // Runs one file; errors are logged and give false.
        bool LoadScript(const boost::filesystem::path& path, bool logIt);
        bool RunFile(const std::string& path);
        // Runs a Lua text (the console command lua).
        bool RunString(const std::string& text);
        // Appends the folder tree's .lua files to the client scripts, under
        // the same rules as RunFolder.
        void CollectClientScripts(const boost::filesystem::path& folder);

        // Makes the state: the fixed globals and the sandbox. Throws
        // "Failed to create lua state".
        void CreateState();
        // Opens the libraries and takes away what a script must not have.
        void SetupSandbox();
        // Registers the script API and sets the API globals.
        void RegisterApi();

        // The templates that require searches for kind "path" or "cpath";
        // empty when nothing may be found.
        static std::string BuildSearchPath(const std::string& kind, const Module* module);

        // The module folder as the io functions reach it: every name a
        // script gives is walked from this handle. None for a module without
        // a folder.
        const lua::ConfinedFolder* GetConfinedFolder() const { return m_confinedFolder.get(); }

        // The files and sockets the module's scripts hold open. It outlives
        // the state, whose closing gives back every place.
        lua::DescriptorBudget& GetDescriptorBudget() const { return *m_descriptors; }
        std::shared_ptr<lua::DescriptorBudget> GetDescriptorBudgetPointer() const { return m_descriptors; }

        // What load and require accept: text only, unless the operator
        // unlocked the sandbox (compiled chunks are not verified by Lua).
        const char* GetChunkMode() const;
        bool IsUnrestricted() const;

        Server* GetServer() const { return m_server; }
        std::shared_ptr<sqlite3pp::database> GetDatabase() const { return m_database.lock(); }
        std::string GetName() const { return m_name; }
        boost::filesystem::path GetPath() const { return m_folder; }
        // The module folder with links resolved, taken once at construction.
        const boost::filesystem::path& GetCanonicalPath() const { return m_canonicalFolder; }
        lua_State* GetState() const { return m_state; }

        std::set<Removable*>& GetRemovables() { return *m_removables; }
        // The same set, for an object to leave it while the module tears down.
        std::weak_ptr<std::set<Removable*>> GetRemovableSet() const { return m_removables; }
        const std::vector<ClientScript>& GetClientScripts() const { return m_clientScripts; }

        std::shared_ptr<lua::exported::EventManager> GetEventManager() const { return m_events; }
        std::shared_ptr<lua::exported::NetworkManager> GetNetworkManager() const { return m_network; }
        std::shared_ptr<lua::exported::ConsoleManager> GetConsoleManager() const { return m_console; }

        // Logs a script error (the prefix, then the text line by line) and
        // counts it towards the module's error limit. Every handler error of
        // the module goes through here.
        void ReportScriptError(const std::string& prefix, const std::string& text);
        // One more error, now.
        void CountError();
        uint32_t GetErrorCount() const { return m_errorCount; }
        void SetErrorCount(uint32_t count) { m_errorCount = count; }
        // In the 100-ns ticks of Timer::Now.
        int64_t GetLastErrorTime() const { return m_lastErrorTime; }
        void SetLastErrorTime(int64_t time) { m_lastErrorTime = time; }

    private:
        // The globals that give scripts the server's objects.
        void SetApiGlobals(lua_State* L);
        // Whether a walked entry is a script to run or gather: a regular
        // file whose real path lies inside root.
        bool IsScriptFile(const boost::filesystem::path& path, const boost::filesystem::path& root) const;
        // The folder a walked tree must stay in: the module folder, or the
        // autorun folder for the trees under it.
        boost::filesystem::path ConfinementRoot(const boost::filesystem::path& folder) const;

        Server* m_server = nullptr;
        // The module may outlive the server (a state kept open by a test or a
        // late release), and its open transaction is rolled back after the
        // state closes: the database is reached without the server.
        std::weak_ptr<sqlite3pp::database> m_database;
        std::string m_name;
        std::vector<ClientScript> m_clientScripts;
        lua_State* m_state = nullptr;
        boost::filesystem::path m_folder;
        boost::filesystem::path m_canonicalFolder;
        std::shared_ptr<const lua::ConfinedFolder> m_confinedFolder;
        std::shared_ptr<lua::DescriptorBudget> m_descriptors = std::make_shared<lua::DescriptorBudget>();
        std::shared_ptr<lua::exported::EventManager> m_events;
        std::shared_ptr<lua::exported::NetworkManager> m_network;
        std::shared_ptr<lua::exported::ConsoleManager> m_console;
        std::shared_ptr<api::Chat> m_chat;
        std::shared_ptr<std::set<Removable*>> m_removables = std::make_shared<std::set<Removable*>>();
        uint32_t m_errorCount = 0;
        int64_t m_lastErrorTime = 0;
    };

    namespace lua
    {
        // The module a state belongs to, from a link scripts cannot reach.
        // Throws "Failed to get Lua module from state!".
        Module* GetModuleFromState(lua_State* L);

        // The name of the module a state belongs to, also while the state
        // closes; nullptr for another state. Held by the state: valid until
        // it closes.
        const char* ModuleNameOf(lua_State* L) noexcept;

        // The search function that every package searcher of a module state
        // asks: the module's own templates, whatever package.path says.
        // Pushes the file name and returns it, or pushes the list of tried
        // names and returns nullptr.
        const char* SearchPathHook(lua_State* L, const char* name, const char* kind, const char* path,
                                   const char* separator, const char* directorySeparator);

        // Lua's own package.searchpath over the given templates.
        const char* SearchPathOrig(lua_State* L, const char* name, const char* path, const char* separator,
                                   const char* directorySeparator);
    }
}
