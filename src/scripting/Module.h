#pragma once

#include <boost/filesystem/path.hpp>

#include <memory>
#include <set>
#include <string>

struct lua_State;

namespace vesk
{
    class Removable;
    class Server;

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
        // Removes every object the module still owns, then closes the state.
        ~Module();

        Module(const Module&) = delete;
        Module& operator=(const Module&) = delete;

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

        // Whether the folder that holds the entry lies inside the module
        // folder; a parent that cannot be made canonical is refused (logged).
        bool IsPathAllowed(const boost::filesystem::path& path) const;
        // Whether the path itself lies inside the module folder once every
        // link in it is resolved (the path, or its parent when the path does
        // not exist yet, must exist).
        bool IsPathConfined(const boost::filesystem::path& path) const;

        // What load and require accept: text only, unless the operator
        // unlocked the sandbox (compiled chunks are not verified by Lua).
        const char* GetChunkMode() const;
        bool IsUnrestricted() const;

        Server* GetServer() const { return m_server; }
        std::string GetName() const { return m_name; }
        boost::filesystem::path GetPath() const { return m_folder; }
        // The module folder with links resolved, taken once at construction.
        const boost::filesystem::path& GetCanonicalPath() const { return m_canonicalFolder; }
        lua_State* GetState() const { return m_state; }

        std::set<Removable*>& GetRemovables() { return m_removables; }

    private:
        // The globals that give scripts the server's objects.
        void SetApiGlobals(lua_State* L);

        Server* m_server = nullptr;
        std::string m_name;
        lua_State* m_state = nullptr;
        boost::filesystem::path m_folder;
        boost::filesystem::path m_canonicalFolder;
        std::set<Removable*> m_removables;
    };

    namespace lua
    {
        // The module a state belongs to, from a link scripts cannot reach.
        // Throws "Failed to get Lua module from state!".
        Module* GetModuleFromState(lua_State* L);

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
