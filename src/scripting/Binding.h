#pragma once

#include <stdexcept>
#include <string>
#include <typeinfo>

struct lua_State;

namespace vesk::lua
{
    // What a script sees when a value cannot be converted to the type the
    // server's code asks for; reaches scripts as "Exception: " + text.
    class ConversionError : public std::exception
    {
    public:
        explicit ConversionError(const std::string& typeName);
        const char* what() const noexcept override { return m_text.c_str(); }

    private:
        std::string m_text;
    };

    // The name scripts know a C++ type by: "number", "string", "boolean",
    // "object", the registered class name, or "custom" with the
    // implementation's name.
    std::string ScriptTypeName(lua_State* L, const std::type_info& type);

    // The binding conventions that do not live in the binding library itself:
    // the texts of exceptions leaving a bound function. Process-wide; safe to
    // call for every state.
    void InstallBindingConventions(lua_State* L);
}
