/*
 * Turns a Lua error into a readable report and logs it, alongside path and text helpers, some of
 * which the report itself uses. LuaErrorHandler runs as a message handler: it reads __BASE_PATH
 * raw from the globals, counts the stack with CountLevels, and writes one line per level through
 * AddLevel, which names files through SourceText and MakeRelativePath. LogLuaError splits such a
 * report with SplitString and logs it line by line. IsPathWithin and IsPathWithinNoCase compare
 * absolute paths element by element, the latter through EqualsNoCase.
 */
#include "scripting/ScriptErrors.h"

#include "core/Logging.h"

#include <boost/filesystem/operations.hpp>
#include <lua.hpp>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <locale>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace vesk::lua
{
    namespace
    {
        // Deep stacks are cut as Lua's own traceback cuts them: the first
        // levels (level 0 is the handler itself), a line with the number
        // left out, and the last levels.
        constexpr int firstLevels = 11;
        constexpr int lastLevels = 11;

        // The number of levels of the stack, in O(depth log depth):
        // lua_getstack walks from the top for every look.
        int CountLevels(lua_State* L)
        {
            lua_Debug ar;
            if (!lua_getstack(L, 0, &ar))
                return 0;
            // known is a level count already proved (level 0 exists, so at least 1); beyond is
            // probed by doubling until it names a missing level, which bounds the count from
            // above.
            int known = 1;
            int beyond = 1;
            while (lua_getstack(L, beyond, &ar))
            {
                known = beyond;
                beyond *= 2;
            }
            // Binary search between the bounds: a level middle that exists means at least middle +
            // 1 levels, a missing one means at most middle. With levels 0 to 2 the doubling ends
            // at known 2, beyond 4; middle 3 is missing, then middle 2 exists, so 3 is returned.
            while (known < beyond)
            {
                const int middle = (known + beyond) / 2;
                if (lua_getstack(L, middle, &ar))
                    known = middle + 1;
                else
                    beyond = middle;
            }
            return beyond;
        }

        // The file of a level, made relative to the module folder when it
        // is one. Runs no Lua.
        void SourceText(const lua_Debug& ar, const char* base, char* out, size_t size) noexcept
        {
            // Only a source beginning with '@' names a file; string chunks and native code use
            // Lua's short_src. snprintf truncates to size, so a long name is cut short rather than
            // running past out.
            if (!ar.source || ar.source[0] != '@')
            {
                std::snprintf(out, size, "%s", ar.short_src);
                return;
            }
            const char* src = ar.source + 1;
            if (base)
            {
                try
                {
                    // MakeRelativePath throws when src is relative but base is rooted; the catch
                    // below then falls through to the plain name.
                    std::snprintf(out, size, "%s", MakeRelativePath(src, base).string().c_str());
                    return;
                }
                catch (...)
                {
                    // A chunk named like a file but not rooted keeps its name.
                }
            }
            std::snprintf(out, size, "%s", src);
        }

        void AddNumber(luaL_Buffer* text, long number)
        {
            char digits[24];
            std::snprintf(digits, sizeof digits, "%ld", number);
            luaL_addstring(text, digits);
        }

        // One line of the call stack; a native level without a name that is
        // no tail call gives none.
        void AddLevel(luaL_Buffer* text, const lua_Debug& ar, const char* base)
        {
            const bool native = ar.what && std::strcmp(ar.what, "C") == 0;
            if (native && !ar.name && !ar.istailcall)
                return;
            char src[1024];
            SourceText(ar, base, src, sizeof src);
            // Gives lines like "mod/a.lua:12: in local f" or "API function: in method x", each on
            // its own indented line; a current line of 0 or less is left out together with its
            // colon.
            luaL_addstring(text, "\n    ");
            if (native)
                luaL_addstring(text, "API function:");
            else
            {
                luaL_addstring(text, src);
                luaL_addchar(text, ':');
                if (ar.currentline > 0)
                {
                    AddNumber(text, ar.currentline);
                    luaL_addchar(text, ':');
                }
            }
            luaL_addstring(text, " in ");
            if (ar.namewhat && *ar.namewhat)
            {
                luaL_addstring(text, ar.namewhat);
                luaL_addchar(text, ' ');
                luaL_addstring(text, ar.name ? ar.name : "?");
            }
            else if (ar.what && std::strcmp(ar.what, "main") == 0)
                luaL_addstring(text, "main chunk");
            else if (!native)
            {
                luaL_addstring(text, "function <");
                luaL_addstring(text, src);
                luaL_addchar(text, ':');
                AddNumber(text, ar.linedefined);
                luaL_addchar(text, '>');
            }
            if (ar.istailcall)
                luaL_addstring(text, "(...tail calls...)");
        }
    }

    // Builds the report in a Lua buffer: no C++ object lives in this frame,
    // so a memory error raised while it grows unwinds nothing.
    int LuaErrorHandler(lua_State* L)
    {
        // Only the error value is kept at index 1, so the globals table and then __BASE_PATH land
        // at fixed places below the buffer.
        lua_settop(L, 1);
        // Raw: a metatable on _G must not run script code here.
        lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        lua_pushliteral(L, "__BASE_PATH");
        lua_rawget(L, -2);
        lua_remove(L, -2);
        // The base string stays on the stack at index 2 for the whole handler, which keeps this
        // pointer valid while the buffer grows above it.
        const char* base = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;

        luaL_Buffer text;
        luaL_buffinit(L, &text);
        const int type = lua_type(L, 1);
        // Only strings and numbers turn into text; a table, nil or other error value gets the
        // fixed wording instead, and no __tostring is called.
        if (type == LUA_TSTRING || type == LUA_TNUMBER)
        {
            size_t length = 0;
            const char* message = lua_tolstring(L, 1, &length);
            luaL_addlstring(&text, message, length);
            luaL_addchar(&text, '\n');
        }
        else
            luaL_addstring(&text, "Error with unknown cause\n");

        const int levels = CountLevels(L);
        if (levels > 0)
            luaL_addstring(&text, "  Callstack:");
        // Cutting starts above 22 levels. With 30 levels, levels 0 to 10 are written, then "8
        // levels left out", then levels 19 to 29.
        const bool cut = levels > firstLevels + lastLevels;
        lua_Debug ar;
        for (int level = 0; level < levels && lua_getstack(L, level, &ar); ++level)
        {
            if (cut && level == firstLevels)
            {
                luaL_addstring(&text, "\n    ... (");
                AddNumber(&text, levels - firstLevels - lastLevels);
                luaL_addstring(&text, " levels left out) ...");
                // Set one below the first kept level because the loop's ++level still runs after
                // the continue.
                level = levels - lastLevels - 1;
                continue;
            }
            if (!lua_getinfo(L, "Slnt", &ar))
                break;
            AddLevel(&text, ar, base);
        }
        luaL_pushresult(&text);

        size_t length = 0;
        const char* report = lua_tolstring(L, -1, &length);
        size_t start = 0;
        // An empty error message leaves the report starting with its line break; the leading
        // blanks are cut off, and the trimmed copy pushed on top becomes the single result.
        while (start < length && std::isspace(static_cast<unsigned char>(report[start])))
            ++start;
        if (start > 0)
            lua_pushlstring(L, report + start, length - start);
        return 1;
    }

    void LogLuaError(const std::string& prefix, const std::string& text)
    {
        // Splitting at both '\r' and '\n' without merging turns a "\r\n" pair into an empty line
        // between the two pieces; front() is safe for any text, even an empty one.
        const auto lines = SplitString(text, "\r\n", false);
        VLOG(error) << prefix;
        VLOG(error) << "  " << lines.front();
        for (size_t i = 1; i < lines.size(); ++i)
            VLOG(error) << lines[i];
    }

    fs::path MakeRelativePath(const fs::path& path, const fs::path& base)
    {
        fs::path p = path;
        fs::path b = base;
        // Paths with different roots cannot be related and come back unchanged; with the same root
        // both are compared without it.
        if (p.has_root_path())
        {
            if (p.root_path() != b.root_path())
                return path;
            p = p.relative_path();
            b = b.relative_path();
        }
        else if (b.has_root_path())
            throw std::runtime_error("cannot uncomplete a path relative path from a rooted base");

        // Walks the shared leading elements, then climbs once with ".." per element left in base
        // and descends through what is left of path. For /srv/scripts/mod/a.lua against
        // /srv/scripts/other the result is ../mod/a.lua; against /srv/scripts/mod it is a.lua.
        auto pi = p.begin();
        auto bi = b.begin();
        while (pi != p.end() && bi != b.end() && *pi == *bi)
        {
            ++pi;
            ++bi;
        }
        fs::path result;
        for (; bi != b.end(); ++bi)
            result /= "..";
        for (; pi != p.end(); ++pi)
            result /= *pi;
        return result;
    }

    namespace
    {
        // Both paths are made absolute against the working directory, then each element of base
        // must equal the element at the same place in path, which may go on longer. Whole elements
        // are compared, so /a/bc is not within /a/b, and a path is within itself.
        template <typename Equal>
        bool PathWithin(const fs::path& base, const fs::path& path, Equal equal)
        {
            const fs::path b = fs::absolute(base);
            const fs::path p = fs::absolute(path);
            auto bi = b.begin();
            auto pi = p.begin();
            for (; bi != b.end(); ++bi, ++pi)
            {
                if (pi == p.end() || !equal(*bi, *pi))
                    return false;
            }
            return true;
        }
    }

    bool IsPathWithin(const fs::path& base, const fs::path& path)
    {
        return PathWithin(base, path, [](const fs::path& a, const fs::path& b) { return a == b; });
    }

    bool IsPathWithinNoCase(const fs::path& base, const fs::path& path)
    {
        return PathWithin(base, path,
                          [](const fs::path& a, const fs::path& b) { return EqualsNoCase(a.string(), b.string()); });
    }

    bool EqualsNoCase(const std::string& a, const std::string& b)
    {
        // Different lengths never match; the characters are then upper-cased one by one in the
        // global locale, so only single-byte case pairs count as equal.
        if (a.size() != b.size())
            return false;
        const std::locale locale;
        for (size_t i = 0; i < a.size(); ++i)
        {
            if (std::toupper(a[i], locale) != std::toupper(b[i], locale))
                return false;
        }
        return true;
    }

    std::vector<std::string> SplitString(const std::string& text, const std::string& separators, bool merge)
    {
        std::vector<std::string> pieces;
        std::string current;
        bool lastWasSeparator = false;
        for (char c : text)
        {
            if (separators.find(c) != std::string::npos)
            {
                // With merge, only the first separator of a run ends a piece. A separator at the
                // very start still gives an empty first piece, since lastWasSeparator starts
                // false. Splitting "a,,b" at ',' gives a, "", b without merge and a, b with it.
                if (!(merge && lastWasSeparator))
                    pieces.push_back(current);
                current.clear();
                lastWasSeparator = true;
            }
            else
            {
                current += c;
                lastWasSeparator = false;
            }
        }
        // The text after the last separator is always added, so a trailing separator gives an
        // empty last piece and empty text gives one empty piece.
        pieces.push_back(current);
        return pieces;
    }
}
