#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

struct lua_State;

namespace vesk::lua
{
    // Message handler for every protected call into a script: the error text
    // followed by a call stack whose file names are relative to __BASE_PATH.
    int LuaErrorHandler(lua_State* L);

    // Logs a possibly multi-line script error: the prefix, then the first line
    // indented by two blanks, then every further line as it stands.
    void LogLuaError(const std::string& prefix, const std::string& text);

    boost::filesystem::path MakeRelativePath(const boost::filesystem::path& path,
                                             const boost::filesystem::path& base);
    bool IsPathWithin(const boost::filesystem::path& base, const boost::filesystem::path& path);
    bool IsPathWithinNoCase(const boost::filesystem::path& base, const boost::filesystem::path& path);
    bool EqualsNoCase(const std::string& a, const std::string& b);

    // Splits at every character of separators; with merge set a run of
    // separators counts as one. Always returns at least one piece.
    std::vector<std::string> SplitString(const std::string& text, const std::string& separators, bool merge);
}
