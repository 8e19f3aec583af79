/*
 * Runs Lua snippets inside a script module built on an in-process server and returns their results
 * as one string. The module's files live under scripts/<name> in the temporary folder, and each
 * Rebuild gives it a fresh Lua state with the API registered. RunLua evaluates snippets in
 * protected mode, so Lua errors and exceptions come back as text starting with "error: ".
 */
#include "support/LuaHarness.h"

#include "scripting/Module.h"
#include "scripting/Protected.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>
#include <lua.hpp>

namespace fs = boost::filesystem;

namespace vesk::test
{
    namespace
    {
        // Upvalue-free: the snippet text is argument 1. Leaves the joined
        // results as the one value above it.
        void RunSnippet(lua_State* L)
        {
            size_t length = 0;
            const char* text = lua_tolstring(L, 1, &length);
            // Only text chunks load, and the chunk name that starts with '=' appears as written in
            // error messages.
            if (luaL_loadbufferx(L, text, length, "=snippet", "t") != LUA_OK)
                lua_error(L);
            // The loaded function sits at base + 1, so after the call its results run from base +
            // 1 to the top. With the text at 1 and two results, base is 1 and results is 2.
            const int base = lua_gettop(L) - 1;
            lua_call(L, 0, LUA_MULTRET);
            const int results = lua_gettop(L) - base;
            luaL_Buffer joined;
            luaL_buffinit(L, &joined);
            for (int i = 1; i <= results; ++i)
            {
                if (i > 1)
                    luaL_addstring(&joined, ", ");
                // luaL_tolstring pushes each result's string form, honouring __tostring, and
                // luaL_addvalue moves it into the buffer; no results give an empty string.
                luaL_tolstring(L, base + i, nullptr);
                luaL_addvalue(&joined);
            }
            luaL_pushresult(&joined);
            // The joined string takes the first result's slot, and everything above it is dropped.
            lua_replace(L, base + 1);
            lua_settop(L, base + 1);
        }
    }

    LuaHarness::LuaHarness(const std::string& extraConfig, const std::string& moduleName)
        : m_server(extraConfig), m_moduleName(moduleName)
    {
        // A module folder is never empty.
        WriteModuleFile("server/.keep", "");
        Rebuild();
    }

    LuaHarness::~LuaHarness() = default;

    void LuaHarness::Rebuild()
    {
        // The old module is released first, so its Lua state is gone before the new one is
        // created.
        m_module.reset();
        m_module = std::make_shared<Module>(&m_server.GetServer(), m_moduleName);
        m_module->CreateState();
        m_module->RegisterApi();
    }

    std::string LuaHarness::Run(const std::string& snippet)
    {
        return RunLua(State(), snippet);
    }

    std::string RunLua(lua_State* L, const std::string& snippet)
    {
        const int top = lua_gettop(L);
        std::string result;
        try
        {
            // Even the snippet's text goes in protected: a script's finaliser
            // may raise at any allocation.
            lua::RunProtected(L, 0, 1, [&snippet](lua_State* L) {
                lua_pushlstring(L, snippet.data(), snippet.size());
                RunSnippet(L);
                // Removing the snippet text leaves the joined string as the lambda's only value.
                lua_remove(L, 1);
            });
            size_t length = 0;
            const char* text = lua_tolstring(L, -1, &length);
            result.assign(text, length);
        }
        catch (const std::exception& e)
        {
            result = std::string("error: ") + e.what();
        }
        // The stack goes back to its height on entry whether the snippet succeeded or failed.
        lua_settop(L, top);
        return result;
    }

    void LuaHarness::WriteModuleFile(const std::string& relative, const std::string& text)
    {
        m_server.Dir().WriteFile("scripts/" + m_moduleName + "/" + relative, text);
    }

    void LuaHarness::WriteBaseFile(const std::string& relative, const std::string& text)
    {
        m_server.Dir().WriteFile(relative, text);
    }

    std::string LuaHarness::ModulePath()
    {
        return (fs::path(BasePath()) / "scripts" / m_moduleName).string();
    }

    lua_State* LuaHarness::State() const
    {
        return m_module->GetState();
    }

    void ExpectLua(LuaHarness& harness, const std::vector<LuaCase>& cases)
    {
        for (const auto& c : cases)
            EXPECT_EQ(harness.Run(c.snippet), c.expected) << c.snippet;
    }
}
