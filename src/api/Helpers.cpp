/*
 * Adds helpers to Lua's table and string libraries. table.count, table.randomvalue and table.find
 * are defined as Lua chunks run at registration time. trim and split are C++ functions bound into
 * the string table, so scripts can also call them as methods on strings.
 */
#include "api/Api.h"
#include "api/BuiltInChunk.h"
#include "scripting/ScriptErrors.h"

#include <luabind/luabind.hpp>
#include <luabind/object.hpp>

#include <string>

namespace vesk::api
{
    namespace
    {
        // The classic locale's white space.
        constexpr const char* kWhiteSpace = " \t\n\v\f\r";

        std::string Trim(const std::string& text)
        {
            const size_t first = text.find_first_not_of(kWhiteSpace);
            // Empty or all-white-space text gives an empty string.
            if (first == std::string::npos)
                return std::string();
            const size_t last = text.find_last_not_of(kWhiteSpace);
            // For "  ab \n", first is 2 and last is 3, so substr(2, 2) gives "ab".
            return text.substr(first, last - first + 1);
        }

        luabind::object Split(lua_State* L, const std::string& text, const std::string& delimiters, bool compress)
        {
            luabind::object pieces = luabind::newtable(L);
            int index = 1;
            // Pieces are stored from index 1 so the result is a Lua sequence. compress is passed
            // on to SplitString unchanged.
            for (const std::string& piece : lua::SplitString(text, delimiters, compress))
                pieces[index++] = piece;
            return pieces;
        }

        luabind::object SplitEach(lua_State* L, const std::string& text, const std::string& delimiters)
        {
            // The two-argument split always passes false for compress.
            return Split(L, text, delimiters, false);
        }
    }

    void RegisterTableHelpers(lua_State* L)
    {
        // table.count walks every key through pairs, so it counts hash entries as well as the
        // array part.
        RunBuiltInChunk(L, "function table.count(t)\n"
                           "  local n = 0\n"
                           "  for _ in pairs(t) do n = n + 1 end\n"
                           "  return n\n"
                           "end");
        // randomvalue picks only from the sequence part. On an empty table, math.random(1, 0)
        // raises an error.
        RunBuiltInChunk(L, "function table.randomvalue(t)\n"
                           "  return t[math.random(1, #t)]\n"
                           "end");
        // == so that value classes compare by their own equality.
        RunBuiltInChunk(L, "function table.find(t, value)\n"
                           "  for k, v in pairs(t) do\n"
                           "    if v == value then return k end\n"
                           "  end\n"
                           "  return nil\n"
                           "end");
    }

    void RegisterStringHelpers(lua_State* L)
    {
        using luabind::def;
        // Bound into the string table, trim and split can also be called as methods, for example
        // text:trim().
        luabind::module(L, "string")[def("trim", &Trim), def("split", &Split), def("split", &SplitEach)];
    }
}
