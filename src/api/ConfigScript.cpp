/*
 * Gives scripts a ConfigManager class with GetValue and SetValue. Both move values between the
 * config store and the Lua stack, and leave the stack as they found it.
 */
#include "api/Api.h"
#include "core/ConfigManager.h"

#include <lua.hpp>
#include <luabind/luabind.hpp>
#include <luabind/object.hpp>

#include <string>

namespace vesk::api
{
    namespace
    {
        luabind::object GetValue(ConfigManager& config, lua_State* L, const std::string& section,
                                 const std::string& key)
        {
            // GetScriptValue leaves the value on top of the stack. It is referenced by an object
            // and then popped.
            config.GetScriptValue(section, key, L);
            luabind::object value(luabind::from_stack(L, -1));
            lua_pop(L, 1);
            return value;
        }

        void SetValue(ConfigManager& config, const std::string& section, const std::string& key,
                      const luabind::object& value)
        {
            lua_State* L = value.interpreter();
            // The value is pushed so SetScriptValue can read it at index -1.
            value.push(L);
            try
            {
                config.SetScriptValue(section, key, L, -1);
            }
            catch (...)
            {
                // The pushed value is popped on failure as well as on success, so a throwing
                // SetScriptValue leaves the stack balanced.
                lua_pop(L, 1);
                throw;
            }
            lua_pop(L, 1);
        }
    }

    void RegisterConfigManager(lua_State* L)
    {
        luabind::class_<ConfigManager> config("ConfigManager");
        config.def("GetValue", &GetValue).def("SetValue", &SetValue);
        luabind::module(L)[config];
    }
}
