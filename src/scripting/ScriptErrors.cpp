#include "scripting/ScriptErrors.h"

#include "core/Logging.h"

#include <boost/filesystem/operations.hpp>
#include <lua.hpp>

#include <cctype>
#include <locale>
#include <stdexcept>

namespace fs = boost::filesystem;

namespace vesk::lua
{
    namespace
    {
        std::string SourceText(lua_State* L, const lua_Debug& ar)
        {
            if (ar.source && ar.source[0] == '@')
            {
                std::string src = ar.source + 1;
                // Raw: a metatable on _G must not run script code here.
                lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
                lua_pushliteral(L, "__BASE_PATH");
                lua_rawget(L, -2);
                lua_remove(L, -2);
                if (lua_type(L, -1) == LUA_TSTRING)
                {
                    try
                    {
                        src = MakeRelativePath(src, lua_tostring(L, -1)).string();
                    }
                    catch (const std::exception&)
                    {
                        // A chunk named like a file but not rooted keeps its name.
                    }
                }
                lua_pop(L, 1);
                return src;
            }
            return ar.short_src;
        }
    }

    int LuaErrorHandler(lua_State* L)
    {
        std::string text;
        const int type = lua_type(L, 1);
        if (type == LUA_TSTRING || type == LUA_TNUMBER)
        {
            size_t length = 0;
            const char* message = lua_tolstring(L, 1, &length);
            text.assign(message, length);
            text += "\n";
        }
        else
            text = "Error with unknown cause\n";

        lua_Debug ar;
        for (int level = 0; lua_getstack(L, level, &ar); ++level)
        {
            if (!lua_getinfo(L, "Slnt", &ar))
                break;
            if (level == 0)
                text += "  Callstack:";
            const bool native = ar.what && std::string(ar.what) == "C";
            if (native && !ar.name && !ar.istailcall)
                continue;

            const std::string src = SourceText(L, ar);
            text += "\n    ";
            if (native)
                text += "API function:";
            else
            {
                text += src + ":";
                if (ar.currentline > 0)
                    text += std::to_string(ar.currentline) + ":";
            }
            text += " in ";
            if (ar.namewhat && *ar.namewhat)
                text += std::string(ar.namewhat) + " " + (ar.name ? ar.name : "?");
            else if (ar.what && std::string(ar.what) == "main")
                text += "main chunk";
            else if (!native)
                text += "function <" + src + ":" + std::to_string(ar.linedefined) + ">";
            if (ar.istailcall)
                text += "(...tail calls...)";
        }

        size_t start = 0;
        while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])))
            ++start;
        lua_pushlstring(L, text.data() + start, text.size() - start);
        return 1;
    }

    void LogLuaError(const std::string& prefix, const std::string& text)
    {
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
        if (p.has_root_path())
        {
            if (p.root_path() != b.root_path())
                return path;
            p = p.relative_path();
            b = b.relative_path();
        }
        else if (b.has_root_path())
            throw std::runtime_error("cannot uncomplete a path relative path from a rooted base");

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
        pieces.push_back(current);
        return pieces;
    }
}
