#pragma once

#include "support/InProcessServer.h"

#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace vesk
{
    class Module;
}

namespace vesk::test
{
    // A module state built in-process: a whole server in a temporary folder
    // (see InProcessServer) and a module folder scripts/<name> in it, whose
    // state is made as a module load makes it (CreateState, RegisterApi). Run
    // executes a snippet in that state and gives its results as text.
    class LuaHarness
    {
    public:
        // extraConfig is appended to config.lua (for example
        // "Server.IKnowWhatImDoing = true").
        explicit LuaHarness(const std::string& extraConfig = "", const std::string& moduleName = "m");
        ~LuaHarness();

        // The results of the snippet, each as tostring gives it, joined by
        // ", "; "error: " and the error text when it raises. The snippet is
        // named "snippet", so its own errors begin "snippet:LINE: ".
        std::string Run(const std::string& snippet);

        // A file under the module folder or the base folder, its folders
        // made as needed.
        void WriteModuleFile(const std::string& relative, const std::string& text);
        void WriteBaseFile(const std::string& relative, const std::string& text);
        std::string ModulePath();
        std::string BasePath() { return m_server.Dir().Path(); }

        Module& GetModule() { return *m_module; }
        std::shared_ptr<Module> GetModulePointer() const { return m_module; }
        lua_State* State() const;
        InProcessServer& GetServer() { return m_server; }

        // A fresh state for the same folder; files written so far stay.
        void Rebuild();

    private:
        InProcessServer m_server;
        std::string m_moduleName;
        std::shared_ptr<Module> m_module;
    };

    // LuaHarness::Run in any state (the configuration state, say).
    std::string RunLua(lua_State* L, const std::string& snippet);

    // One snippet and what Run gives for it.
    struct LuaCase
    {
        std::string snippet;
        std::string expected;
    };

    // Runs every case in the harness's state (one after another, so a case
    // may rely on globals an earlier one set) and expects its result.
    void ExpectLua(LuaHarness& harness, const std::vector<LuaCase>& cases);
}
