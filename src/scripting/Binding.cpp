/*
 * Turns C++ types and exceptions into the texts scripts see. TypeName maps a type id to a
 * script-facing name, checking the built-in kinds first and then asking the binding library for a
 * registered class's name. ScriptTypeName and the cast_failed handler both use it.
 * InstallBindingConventions registers one handler per exception type with the binding library,
 * once per process; each handler leaves a single prefixed message string on the Lua stack of the
 * state the exception surfaced in.
 */
#include "scripting/Binding.h"

#include "scripting/Protected.h"

#include <lua.hpp>
#include <luabind/error.hpp>
#include <luabind/exception_handler.hpp>
#include <luabind/object.hpp>

#include <cstdint>
#include <mutex>

namespace luabind::detail
{
    // Declared here so that TypeName can ask the binding library for the script name of a
    // registered class.
    LUABIND_API std::string get_class_name(lua_State* L, type_id const& i);
}

namespace vesk::lua
{
    namespace
    {
        void PushText(lua_State* L, const std::string& text)
        {
            // Pushing with an explicit length keeps any embedded NUL bytes of the message.
            lua_pushlstring(L, text.data(), text.size());
        }

        bool IsNumber(const luabind::type_id& type)
        {
            // Every arithmetic type except bool reads as "number"; bool is tested before this list
            // is consulted.
            static const luabind::type_id numbers[] = {
                typeid(char), typeid(signed char), typeid(unsigned char), typeid(short), typeid(unsigned short),
                typeid(int), typeid(unsigned int), typeid(long), typeid(unsigned long), typeid(long long),
                typeid(unsigned long long), typeid(float), typeid(double), typeid(long double),
            };
            for (const auto& number : numbers)
            {
                if (number == type)
                    return true;
            }
            return false;
        }

        std::string TypeName(lua_State* L, const luabind::type_id& type)
        {
            if (type == typeid(void))
                return "void";
            if (type == typeid(bool))
                return "boolean";
            if (IsNumber(type))
                return "number";
            // A C string and a std::string are the same kind of value to a script.
            if (type == typeid(std::string) || type == typeid(const char*) || type == typeid(char*))
                return "string";
            if (type == typeid(luabind::object) || type == typeid(luabind::argument))
                return "object";
            // Registered classes give their script name; the library names
            // the rest "custom [...]".
            return luabind::detail::get_class_name(L, type);
        }
    }

    // For example, a failed int conversion gives "Unable to cast variable to number; are you sure
    // all variables exist and that they are of the right type?".
    ConversionError::ConversionError(const std::string& typeName)
        : m_text("Unable to cast variable to " + typeName +
                 "; are you sure all variables exist and that they are of the right type?")
    {
    }

    std::string ScriptTypeName(lua_State* L, const std::type_info& type)
    {
        return TypeName(L, type);
    }

    void InstallBindingConventions(lua_State*)
    {
        // The handlers belong to the binding library as a whole, so states created later reuse
        // them; the state argument goes unused.
        static std::once_flag installed;
        std::call_once(installed, [] {
            // The handler registered last is tried first: the order below is
            // the reverse of the order of the tests.
            luabind::register_exception_handler<const char*>(
                [](lua_State* L, const char* text) { PushText(L, std::string("Error: ") + text); });
            luabind::register_exception_handler<std::exception>(
                [](lua_State* L, const std::exception& e) { PushText(L, std::string("Exception: ") + e.what()); });
            // These two are registered after std::exception, so they are tried before it and keep
            // their own prefixes.
            luabind::register_exception_handler<std::runtime_error>([](lua_State* L, const std::runtime_error& e) {
                PushText(L, std::string("Runtime Error: ") + e.what());
            });
            luabind::register_exception_handler<std::logic_error>([](lua_State* L, const std::logic_error& e) {
                PushText(L, std::string("Logic Error: ") + e.what());
            });
            luabind::register_exception_handler<luabind::cast_failed>([](lua_State* L,
                                                                         const luabind::cast_failed& e) {
                // For example, a value that cannot become a std::string reaches the script as
                // "Exception: Unable to cast variable to string; ...".
                PushText(L, std::string("Exception: ") + ConversionError(TypeName(L, e.info())).what());
            });
            // A Lua error raised under the binding library passes on as it
            // is; when it was raised in another state its text is carried over.
            luabind::register_exception_handler<luabind::error>([](lua_State* L, const luabind::error& e) {
                lua_State* source = e.state();
                // The message is already on L's stack in this case; only a stack left empty gets
                // the fallback text.
                if (!source || source == L)
                {
                    if (lua_gettop(L) == 0)
                        lua_pushliteral(L, "Error with unknown cause");
                    return;
                }
                PushText(L, ErrorText(source, -1));
                // The message is popped from the other state after copying it, so that state's
                // stack does not keep it.
                lua_pop(source, 1);
            });
        });
    }
}
