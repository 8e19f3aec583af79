/*
 * Answers typed configuration look-ups and stores against a Lua state of its own, in which
 * config.lua has been run. Each look-up or store runs as a small C function under lua_pcall, which
 * gets the section and key through a light userdata pointing at a Names on the caller's stack, so
 * an error from a metamethod or a function value becomes a C++ exception. Typed getters share
 * ReadValue: PushValue, then a Convert specialisation, then an accept test, with a once-per-key
 * warning when a fallback is used. Script reads and writes copy values between states, with
 * Server.Password held out during each copy. CreateState must run first, since every other method
 * uses the state it makes.
 */
#include "core/ConfigManager.h"

#include "core/Logging.h"
#include "core/Server.h"
#include "api/Api.h"
#include "scripting/Binding.h"
#include "scripting/InstanceOf.h"
#include "scripting/LuaValueCopy.h"
#include "scripting/Protected.h"
#include "scripting/ScriptErrors.h"
#include "shared/Database.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <lua.hpp>
#include <luabind/class_info.hpp>
#include <luabind/luabind.hpp>
#include <luabind/object.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace vesk
{
    namespace
    {
        // The section and key of a look-up or store, pushed inside the
        // protected call.
        struct Names
        {
            // Views, not zero-terminated strings, so both are pushed with their sizes.
            std::string_view section;
            std::string_view key;
        };

        // Turns the arguments (userdata, rest...) into (section, key, rest...). For example,
        // StoreValue's (userdata, value) becomes (section, key, value).
        void PushNames(lua_State* L)
        {
            // Points at a Names local to PushValue or StoreTop, so it is valid only while that
            // protected call runs.
            const auto* names = static_cast<const Names*>(lua_touserdata(L, 1));
            lua_pushlstring(L, names->section.data(), names->section.size());
            lua_replace(L, 1);
            lua_pushlstring(L, names->key.data(), names->key.size());
            lua_insert(L, 2);
        }

        // The global named by the string at index, through the global table's
        // metamethods as lua_getglobal would, but by the whole string: a name
        // with a zero byte in it is another name than the part before it.
        void PushGlobal(lua_State* L, int index)
        {
            lua_pushglobaltable(L);
            lua_pushvalue(L, index);
            lua_gettable(L, -2);
            // Drops the global table, leaving only the value.
            lua_remove(L, -2);
        }

        // Runs inside lua_pcall so that a metamethod or a function value that
        // raises an error cannot take the process down. Returns (found, value).
        int LookUpValue(lua_State* L)
        {
            PushNames(L);
            // Stack is now section, key, section value.
            PushGlobal(L, 1);
            // A section that is not a table counts as absent.
            if (!lua_istable(L, -1))
            {
                lua_pushboolean(L, 0);
                return 1;
            }
            // lua_gettable, not a raw read, so an __index on the section table is honoured.
            lua_pushvalue(L, 2);
            lua_gettable(L, -2);
            // Only nil is absent. A function that returns nil counts as found, and the getters
            // then treat it as the wrong type.
            if (lua_isnil(L, -1))
            {
                lua_pushboolean(L, 0);
                return 1;
            }
            // Called with no arguments. An error it raises unwinds to PushValue's pcall.
            if (lua_isfunction(L, -1))
                lua_call(L, 0, 1);
            // Puts true under the value, so the results are (true, value).
            lua_pushboolean(L, 1);
            lua_insert(L, -2);
            return 2;
        }

        int StoreValue(lua_State* L)
        {
            // Arguments: the names, the value.
            PushNames(L);
            PushGlobal(L, 1);
            // Any non-table section value, not only nil, is replaced by a fresh table.
            if (!lua_istable(L, -1))
            {
                lua_pop(L, 1);
                lua_newtable(L);
                lua_pushglobaltable(L);
                lua_pushvalue(L, 1);
                lua_pushvalue(L, -3);
                // Stores the new table under the section name, through the global table's
                // metamethods, and leaves the new table on top.
                lua_settable(L, -3);
                lua_pop(L, 1);
            }
            lua_pushvalue(L, 2);
            lua_pushvalue(L, 3);
            // Stack index 2 is the key and 3 the value, as set up by PushNames.
            lua_settable(L, -3);
            return 0;
        }

        // A failed lua_pcall leaves only the error object, so popping it puts the stack back where
        // it was before the call.
        std::string PopError(lua_State* L)
        {
            std::string message = lua::ErrorText(L, -1, "unknown error");
            lua_pop(L, 1);
            return message;
        }

        // The blacklisted password must not leave by another route: the
        // Server table itself reaches a script through _G or through any
        // table or function of config.lua that leads to it. Clears the field
        // for the length of a copy and returns (Server table, password), two
        // nils without a table. Raw access: no metamethod sees the gap.
        int TakePassword(lua_State* L)
        {
            // Read through metamethods like any global, but the field itself is read and cleared
            // raw.
            lua_getglobal(L, "Server");
            if (!lua_istable(L, -1))
            {
                // Results are (whatever non-table value Server holds, nil). RestorePassword's
                // table check makes the first one harmless.
                lua_pushnil(L);
                return 2;
            }
            lua_pushliteral(L, "Password");
            lua_rawget(L, -2);
            lua_pushliteral(L, "Password");
            lua_pushnil(L);
            // Index -4 is the Server table, below the old password, the key and nil.
            lua_rawset(L, -4);
            return 2;
        }

        // Arguments: what TakePassword returned. An absent password stays
        // absent.
        int RestorePassword(lua_State* L)
        {
            // Both checks are needed: without a table there is nothing to write, and a nil
            // password means the field was already empty.
            if (lua_istable(L, 1) && !lua_isnil(L, 2))
            {
                lua_pushliteral(L, "Password");
                lua_pushvalue(L, 2);
                lua_rawset(L, 1);
            }
            return 0;
        }

        // OutOfRange only changes the warning's wording; both failures give the wrong-type
        // fallback.
        enum class Conversion
        {
            Ok,
            WrongType,
            OutOfRange,
        };

        // Only the specialisations below are defined, so GetValue links only for those types.
        template <typename T>
        Conversion Convert(lua_State* L, T& out);

        // A number the type cannot hold (NaN, infinities, -1 for an unsigned
        // key) takes the fallback as a value of the wrong type would, where a
        // wrapped value would bind port 4464 for 70000 or ask for four billion
        // players for -1.
        template <typename T>
        bool InRange(double value)
        {
            // Compared as doubles: every uint32_t and int32_t bound is exact in a double, and NaN
            // fails both comparisons.
            return value >= static_cast<double>(std::numeric_limits<T>::min()) &&
                   value <= static_cast<double>(std::numeric_limits<T>::max());
        }

        // Unsigned values take the Lua library's conversion, which rounds to
        // the nearest integer (ties to even) as the processor does.
        template <>
        Conversion Convert<uint32_t>(lua_State* L, uint32_t& out)
        {
            // The exact type is required, so the string "7777" is refused even though lua_tonumber
            // would read it.
            if (lua_type(L, -1) != LUA_TNUMBER)
                return Conversion::WrongType;
            // The range check uses the rounded value. For example, 4294967295.6 rounds to
            // 4294967296 and is refused, and -0.4 rounds to 0 and is taken.
            if (!InRange<uint32_t>(std::nearbyint(lua_tonumber(L, -1))))
                return Conversion::OutOfRange;
            out = static_cast<uint32_t>(lua_tounsigned(L, -1));
            return Conversion::Ok;
        }

        // Signed values truncate toward zero.
        template <>
        Conversion Convert<int32_t>(lua_State* L, int32_t& out)
        {
            if (lua_type(L, -1) != LUA_TNUMBER)
                return Conversion::WrongType;
            // For example, -2.7 gives -2, and 2147483647.9 gives 2147483647, which is in range.
            const double value = std::trunc(lua_tonumber(L, -1));
            if (!InRange<int32_t>(value))
                return Conversion::OutOfRange;
            out = static_cast<int32_t>(value);
            return Conversion::Ok;
        }

        template <>
        Conversion Convert<bool>(lua_State* L, bool& out)
        {
            // Lua truthiness is not applied: nil, 0 and "false" are all the wrong type.
            if (lua_type(L, -1) != LUA_TBOOLEAN)
                return Conversion::WrongType;
            out = lua_toboolean(L, -1) != 0;
            return Conversion::Ok;
        }

        template <>
        Conversion Convert<float>(lua_State* L, float& out)
        {
            // No range check: any number is narrowed to float.
            if (lua_type(L, -1) != LUA_TNUMBER)
                return Conversion::WrongType;
            out = static_cast<float>(lua_tonumber(L, -1));
            return Conversion::Ok;
        }

        template <>
        Conversion Convert<std::string>(lua_State* L, std::string& out)
        {
            if (lua_type(L, -1) != LUA_TSTRING)
                return Conversion::WrongType;
            size_t length = 0;
            // Length-aware, so text with zero bytes is kept whole.
            const char* text = lua_tolstring(L, -1, &length);
            out.assign(text, length);
            return Conversion::Ok;
        }

        template <>
        Conversion Convert<Vector3>(lua_State* L, Vector3& out)
        {
            // No registry reference: nothing is allocated in the state
            // outside a protected call.
            const auto* object = lua::ObjectAt(L, -1);
            const auto converted = object ? lua::InstanceOf<Vector3>(*object, false) : std::nullopt;
            // An empty optional and an empty value inside it are both refused.
            if (!converted || !*converted)
                return Conversion::WrongType;
            out = **converted;
            return Conversion::Ok;
        }

        // The value on top of the stack as an operator would have written it,
        // cut short: it goes into a log line.
        std::string DescribeLuaValue(lua_State* L)
        {
            constexpr size_t MaxShown = 100;
            std::string text;
            // Reads only the type and raw contents, never __tostring, so it cannot raise and can
            // run outside a protected call.
            switch (lua_type(L, -1))
            {
            case LUA_TNUMBER:
            {
                std::ostringstream number;
                // Seventeen digits let a double read back unchanged. For example, 0.1 shows as
                // 0.10000000000000001.
                number.precision(17);
                number << lua_tonumber(L, -1);
                text = number.str();
                break;
            }
            case LUA_TSTRING:
            {
                size_t length = 0;
                const char* chars = lua_tolstring(L, -1, &length);
                // A 150-byte string shows its first 100 bytes, followed by ...".
                text = "\"" + std::string(chars, std::min(length, MaxShown)) + (length > MaxShown ? "...\"" : "\"");
                break;
            }
            case LUA_TBOOLEAN:
                text = lua_toboolean(L, -1) ? "true" : "false";
                break;
            default:
                // For example, "a table" or "a function".
                text = std::string("a ") + luaL_typename(L, -1);
                break;
            }
            return text;
        }

        std::runtime_error RaisedError(const char* section, const char* key, const std::exception& error)
        {
            // For example: "Configuration value Server.Port raised an error: <text>".
            return std::runtime_error(std::string("Configuration value ") + section + "." + key +
                                      " raised an error: " + error.what());
        }

        // One overload for each type GetValue is instantiated for; the text names the value the
        // warning says is used.
        std::string DescribeFallback(uint32_t value) { return std::to_string(value); }
        std::string DescribeFallback(int32_t value) { return std::to_string(value); }
        std::string DescribeFallback(bool value) { return value ? "true" : "false"; }
        std::string DescribeFallback(float value)
        {
            std::ostringstream text;
            text << value;
            return text.str();
        }
        std::string DescribeFallback(const std::string& value) { return "\"" + value + "\""; }
        std::string DescribeFallback(const Vector3& value)
        {
            std::ostringstream text;
            text << "(" << value.x() << ", " << value.y() << ", " << value.z() << ")";
            return text.str();
        }

        void PushLua(lua_State* L, bool value) { lua_pushboolean(L, value); }
        void PushLua(lua_State* L, const std::string& value) { lua_pushlstring(L, value.data(), value.size()); }
        // Pushed as lua_Number. The uint16_t overload serves SetValue<uint16_t>.
        void PushLua(lua_State* L, uint32_t value) { lua_pushnumber(L, value); }
        void PushLua(lua_State* L, uint16_t value) { lua_pushnumber(L, value); }
    }

    // No state exists yet; CreateState makes it.
    ConfigManager::ConfigManager(Server* server)
        : m_server(server)
    {
    }

    ConfigManager::~ConfigManager()
    {
        // Null when CreateState never ran or luaL_newstate failed. If a later step of CreateState
        // throws, the state is still closed here.
        if (m_state)
            lua_close(m_state);
    }

    void ConfigManager::CreateState()
    {
        m_state = luaL_newstate();
        if (!m_state)
            throw std::runtime_error("Failed to create lua state");

        static const luaL_Reg libraries[] = {
            {"_G", luaopen_base},        {LUA_COLIBNAME, luaopen_coroutine}, {LUA_TABLIBNAME, luaopen_table},
            {LUA_IOLIBNAME, luaopen_io}, {LUA_STRLIBNAME, luaopen_string},   {LUA_BITLIBNAME, luaopen_bit32},
            {LUA_MATHLIBNAME, luaopen_math}, {LUA_OSLIBNAME, luaopen_os},    {LUA_DBLIBNAME, luaopen_debug},
        };
        for (const auto& library : libraries)
        {
            // The 1 also stores each library as a global; the pop drops the copy luaL_requiref
            // leaves on the stack.
            luaL_requiref(m_state, library.name, library.func, 1);
            lua_pop(m_state, 1);
        }

        luabind::open(m_state);
        lua::InstallBindingConventions(m_state);
        // Errors from luabind calls go through the same handler that Load uses.
        luabind::set_pcall_callback(&lua::LuaErrorHandler);

        // Pushed even when the server is null.
        lua_pushlightuserdata(m_state, m_server);
        lua_setglobal(m_state, "__SERVICE_INSTANCE");

        lua_getglobal(m_state, "io");
        // Only these four io entries are removed; the rest of the io table stays.
        for (const char* name : {"popen", "tmpfile", "input", "output"})
        {
            lua_pushnil(m_state);
            lua_setfield(m_state, -2, name);
        }
        lua_pop(m_state, 1);
    }

    void ConfigManager::RegisterApi()
    {
        // No events, Server, Config or other per-module objects here.
        for (auto registration : {&api::RegisterColour, &api::RegisterCommonGlobals, &api::RegisterTableHelpers,
                                  &api::RegisterStringHelpers, &api::RegisterMath, &api::RegisterUdpSocket,
                                  &api::RegisterTimer, &api::RegisterSql, &luabind::bind_class_info})
            lua::RunProtected(m_state, 0, 0, [registration](lua_State* L) { registration(L); });
        // All server-dependent globals are skipped when there is no server.
        if (m_server)
        {
            lua::RunProtected(m_state, 0, 0, [this](lua_State* L) { api::SetSqlGlobal(L, m_server->GetDatabase()); });
            // The caller is named only when a database exists.
            if (const auto database = m_server->GetDatabase())
                database->NameCaller(m_state, "config.lua");
            const std::string basePath = boost::filesystem::path(m_server->GetBasePath()).string();
            // Pushed with its length, so the whole path reaches Lua.
            lua_pushlstring(m_state, basePath.data(), basePath.size());
            lua_setglobal(m_state, "__BASE_PATH");
        }
    }

    void ConfigManager::Load()
    {
        VLOG(info) << "Loading configuration";
        // Needs a server; unlike RegisterApi, nothing here checks for null.
        const boost::filesystem::path file = boost::filesystem::path(m_server->GetBasePath()) / "config.lua";
        if (!boost::filesystem::exists(file))
            throw std::runtime_error("Unable to locate config.lua. Please read server_readme.txt");

        // Pushed below the chunk, so its index stays valid as lua_pcall's message handler.
        lua_pushcfunction(m_state, &lua::LuaErrorHandler);
        const int handler = lua_gettop(m_state);
        // A syntax or read error skips the pcall and reaches the same error branch, with its
        // message on top.
        int result = luaL_loadfile(m_state, file.string().c_str());
        if (result == LUA_OK)
            result = lua_pcall(m_state, 0, LUA_MULTRET, handler);
        if (result == LUA_OK)
        {
            // Drops anything config.lua returns, together with the handler.
            lua_settop(m_state, handler - 1);
            VLOG(info) << "Succesfully loaded configuration";
            return;
        }
        // lua_isstring also accepts a number; any other error object gives an empty message.
        const std::string message = lua_isstring(m_state, -1) ? lua_tostring(m_state, -1) : "";
        lua_settop(m_state, handler - 1);
        lua::LogLuaError("Failed to load configuration Lua: ", message);
        // Going on with whatever the script set before its error would open
        // the server on the default address without the password it set.
        throw std::runtime_error("config.lua could not be loaded (see the error above); the server does not start "
                                 "without its configuration");
    }

    bool ConfigManager::PushValue(std::string_view section, std::string_view key)
    {
        // Used to count how many results LookUpValue left.
        const int top = lua_gettop(m_state);
        Names names{section, key};
        lua_pushcfunction(m_state, &LookUpValue);
        lua_pushlightuserdata(m_state, &names);
        // No message handler, so the error text arrives as the function raised it.
        if (lua_pcall(m_state, 1, LUA_MULTRET, 0) != LUA_OK)
            throw std::runtime_error(PopError(m_state));
        // One result is a lone false: the section or key is absent.
        if (lua_gettop(m_state) - top == 1)
        {
            lua_settop(m_state, top);
            return false;
        }
        // Removes the true flag, leaving the value at top + 1.
        lua_remove(m_state, top + 1);
        return true;
    }

    // The caller must leave the value to store on top; it is consumed whether the store succeeds
    // or throws.
    void ConfigManager::StoreTop(std::string_view section, std::string_view key)
    {
        Names names{section, key};
        lua_pushcfunction(m_state, &StoreValue);
        lua_pushlightuserdata(m_state, &names);
        // Stack is value, StoreValue, userdata, so -3 copies the value as the second argument.
        lua_pushvalue(m_state, -3);
        const int result = lua_pcall(m_state, 2, 0, 0);
        if (result != LUA_OK)
        {
            const std::string message = PopError(m_state);
            // After the error is popped, the caller's value is the top.
            lua_pop(m_state, 1);
            throw std::runtime_error(message);
        }
        lua_pop(m_state, 1);
    }

    namespace
    {
        // Server.Password taken out of the configuration for the length of a
        // copy; it goes back however the copy ends.
        class PasswordTakenOut
        {
        public:
            // Pushes (Server table, password); the stack goes back to top.
            PasswordTakenOut(lua_State* L, int top) : m_state(L), m_taken(lua_gettop(L) + 1), m_top(top)
            {
                lua_pushcfunction(L, &TakePassword);
                if (lua_pcall(L, 0, 2, 0) != LUA_OK)
                {
                    const std::string error = PopError(L);
                    // Settles the stack to the caller's level, dropping the looked-up value too,
                    // since the destructor will not run for a constructor that throws.
                    lua_settop(L, top);
                    throw std::runtime_error(error);
                }
            }

            ~PasswordTakenOut()
            {
                lua_pushcfunction(m_state, &RestorePassword);
                lua_pushvalue(m_state, m_taken);
                lua_pushvalue(m_state, m_taken + 1);
                // Runs even while TakeLuaValue's exception unwinds. A destructor must not throw,
                // so a failure is only logged.
                if (lua_pcall(m_state, 2, 0, 0) != LUA_OK)
                    VLOG(error) << "Failed to restore Server.Password after a script read: " << PopError(m_state);
                // Removes the pcall results and the value copied below them.
                lua_settop(m_state, m_top);
            }

            PasswordTakenOut(const PasswordTakenOut&) = delete;
            PasswordTakenOut& operator=(const PasswordTakenOut&) = delete;

        private:
            lua_State* m_state;
            int m_taken;
            int m_top;
        };
    }

    void ConfigManager::GetScriptValue(const std::string& section, const std::string& key, lua_State* target)
    {
        // Compared as whole strings, and looked up as such: "Server\0" names
        // another section than Server.
        if (section == "Server" && key == "Password")
            throw std::runtime_error("Cannot access blacklisted value from Lua!");
        // Taken before the look-up, so the guard's settop also removes the looked-up value.
        const int top = lua_gettop(m_state);
        // A look-up that raises throws to the script's caller; an absent value leaves the stack
        // untouched.
        if (!PushValue(section, key))
        {
            lua_pushnil(target);
            return;
        }
        lua::CopiedValue value;
        {
            // Cleared after the look-up, so a function value still runs with the normal
            // configuration; only the copy sees the gap.
            const PasswordTakenOut password(m_state, top);
            value = lua::TakeLuaValue(m_state, top + 1);
        }
        // Pushed after the password is back, from an owned copy that no longer touches the
        // configuration state.
        lua::PushLuaValue(target, value);
    }

    void ConfigManager::SetScriptValue(const std::string& section, const std::string& key, lua_State* source,
                                       int index)
    {
        // Allows every key of SyncRates, and of Server only SyncUpdate.
        if (section != "SyncRates" && !(section == "Server" && key == "SyncUpdate"))
            throw std::runtime_error("Attempted to set unsupported configuration value");
        // The type is not checked: a wrong one makes the next sync-rate
        // refresh use its fallback.
        lua::CopyLuaValue(source, index, m_state);
        StoreTop(section, key);
    }

    template <typename T, typename Accept>
    T ConfigManager::ReadValue(const char* section, const char* key, const T& wrongType, const T& absent,
        Raised raised, Accept accept)
    {
        const int top = lua_gettop(m_state);
        try
        {
            if (!PushValue(section, key))
                return absent;
        }
        catch (const std::exception& e)
        {
            lua_settop(m_state, top);
            // Throw is used for start-up keys whose fallback would widen access.
            if (raised == Raised::Throw)
                throw RaisedError(section, key, e);
            // A function value (or a metamethod) that raises: the reader may
            // be a refresh inside a tick, which must not end the server.
            WarnOfError(section, key, e.what(), DescribeFallback(wrongType));
            return wrongType;
        }
        // Value-initialised; returned only when conversion and accept both succeed.
        T value{};
        const Conversion conversion = Convert<T>(m_state, value);
        // accept sees only a value that converted.
        if (conversion == Conversion::Ok && accept(value))
        {
            lua_settop(m_state, top);
            return value;
        }
        // The warning reads the value still on top, so the stack is reset after it. A value that
        // converted but was refused is reported as out of range.
        WarnOfFallback(section, key, conversion == Conversion::WrongType ? "of the wrong type" : "out of range",
            DescribeFallback(wrongType));
        lua_settop(m_state, top);
        return wrongType;
    }

    template <typename T>
    T ConfigManager::GetValue(const char* section, const char* key, const T& wrongType, const T& absent,
        Raised raised)
    {
        return ReadValue(section, key, wrongType, absent, raised, [](const T&) { return true; });
    }

    uint32_t ConfigManager::GetValueAtMost(const char* section, const char* key, uint32_t max, uint32_t wrongType,
        uint32_t absent, Raised raised)
    {
        // For example, with max 65535, a port of 70000 converts but is refused, and the wrong-type
        // fallback is returned.
        return ReadValue(section, key, wrongType, absent, raised, [max](uint32_t value) { return value <= max; });
    }

    std::string ConfigManager::GetValueOneOf(const char* section, const char* key,
        std::initializer_list<const char*> choices, const std::string& wrongType, const std::string& absent)
    {
        // Returns a pointer to the matching choice, or null, which ReadValue reads as refusal.
        const auto choiceOf = [&choices](const std::string& value) -> const char* {
            for (const char* choice : choices)
            {
                if (boost::iequals(value, choice))
                    return choice;
            }
            return nullptr;
        };
        const std::string value = ReadValue(section, key, wrongType, absent, Raised::Fallback, choiceOf);
        // Run again to give back the choice's own spelling. For example, "UDP" against {"udp"}
        // returns "udp". A fallback that matches no choice is returned as it is.
        const char* choice = choiceOf(value);
        return choice ? choice : value;
    }

    std::string ConfigManager::GetTextWithoutFallback(const char* section, const char* key,
        const std::string& absent)
    {
        const int top = lua_gettop(m_state);
        try
        {
            // Only a missing or nil value gives absent.
            if (!PushValue(section, key))
                return absent;
        }
        catch (const std::exception& e)
        {
            lua_settop(m_state, top);
            throw RaisedError(section, key, e);
        }
        std::string value;
        // A number is not a text here either.
        if (Convert<std::string>(m_state, value) != Conversion::Ok)
        {
            // Described before the stack is reset, since it reads the top.
            const std::string shown = DescribeLuaValue(m_state);
            lua_settop(m_state, top);
            throw std::runtime_error(std::string("Configuration value ") + section + "." + key + " = " + shown +
                                     " is not a text");
        }
        lua_settop(m_state, top);
        return value;
    }

    void ConfigManager::WarnOfFallback(const char* section, const char* key, const char* problem,
        const std::string& used)
    {
        // Periodic readers would repeat the same warning every second.
        const std::string value = DescribeLuaValue(m_state);
        // The set entry includes the value, so the same bad value warns once, and a changed one
        // warns again.
        if (!m_warned.insert(std::string(section) + "." + key + "=" + value).second)
            return;
        VLOG(warning) << "Configuration value " << section << "." << key << " = " << value << " is " << problem
                      << "; using " << used;
    }

    void ConfigManager::WarnOfError(const char* section, const char* key, const std::string& error,
        const std::string& used)
    {
        // Once per key: a function may raise another text on every read
        // (a counter, a time), and each would be a new warning to remember.
        if (!m_warned.insert(std::string(section) + "." + key + " raised").second)
            return;
        // An error text can be as long as a script makes it.
        constexpr size_t MaxShown = 200;
        // For example, a 500-byte error shows its first 200 bytes and then "...".
        const std::string shown = error.size() > MaxShown ? error.substr(0, MaxShown) + "..." : error;
        VLOG(warning) << "Configuration value " << section << "." << key << " raised an error: " << shown
                      << "; using " << used;
    }

    template <typename T>
    void ConfigManager::SetValue(const char* section, const char* key, const T& value)
    {
        // Needs a PushLua overload for T. StoreTop then takes the pushed value off the stack.
        PushLua(m_state, value);
        StoreTop(section, key);
    }

    // Pair with the extern declarations in the header: other files call these without seeing the
    // definitions, which exist only here.
    template uint32_t ConfigManager::GetValue<uint32_t>(const char*, const char*, const uint32_t&, const uint32_t&,
        Raised);
    template int32_t ConfigManager::GetValue<int32_t>(const char*, const char*, const int32_t&, const int32_t&,
        Raised);
    template bool ConfigManager::GetValue<bool>(const char*, const char*, const bool&, const bool&,
        Raised);
    template float ConfigManager::GetValue<float>(const char*, const char*, const float&, const float&,
        Raised);
    template std::string ConfigManager::GetValue<std::string>(const char*, const char*, const std::string&,
                                                               const std::string&, Raised);
    template Vector3 ConfigManager::GetValue<Vector3>(const char*, const char*, const Vector3&, const Vector3&,
        Raised);

    // Each type here has a matching PushLua overload.
    template void ConfigManager::SetValue<bool>(const char*, const char*, const bool&);
    template void ConfigManager::SetValue<std::string>(const char*, const char*, const std::string&);
    template void ConfigManager::SetValue<uint32_t>(const char*, const char*, const uint32_t&);
    template void ConfigManager::SetValue<uint16_t>(const char*, const char*, const uint16_t&);
}
