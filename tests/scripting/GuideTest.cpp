// The script authors' guide (docs/scripting*.md) must name every event the
// server fires and everything a module state offers, so that it cannot fall
// behind the code. The names come from the code, never from a list here:
// - events: every Fnv1a32("Name") constant of scripting/EventIds.h;
// - classes: the binding library's own class registry of a real module state
//   (the registry behind class_names()), in a restricted state and in one
//   with Server.IKnowWhatImDoing, which adds Console:Run. Of each class, the
//   functions and properties of its member table (methods, operators,
//   constructor) and the functions of its static table (Vehicle.Create);
//   named constants (Color.Red, VehicleSeat.Driver) are data, not checked;
// - globals and library additions: whatever a module state holds that a
//   plain Lua state with the standard libraries does not (the server's
//   internal __ names aside).
// A class's entry is the guide section whose heading is `Name`; a member
// counts as documented when a code span in that section, or in the section
// of one of its base classes, names it as a word; an operator when a code
// span holds its symbol; a constructor when one begins with "Name(".
#include "support/LuaHarness.h"
#include "support/TestPaths.h"

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <luabind/luabind.hpp>
#include <luabind/detail/class_registry.hpp>
#include <luabind/detail/class_rep.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
    namespace fs = boost::filesystem;
    using ::testing::Contains;
    using ::testing::IsEmpty;

    std::string ReadText(const fs::path& path)
    {
        fs::ifstream file(path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::vector<std::string> CodeSpans(const std::string& text)
    {
        static const std::regex span("`([^`\n]+)`");
        std::vector<std::string> spans;
        for (std::sregex_iterator it(text.begin(), text.end(), span), end; it != end; ++it)
            spans.push_back((*it)[1]);
        return spans;
    }

    bool IsWordIn(const std::string& word, const std::string& text)
    {
        for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        {
            const auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
            const bool startsWord = at == 0 || !isWordChar(text[at - 1]);
            const size_t after = at + word.size();
            if (startsWord && (after == text.size() || !isWordChar(text[after])))
                return true;
        }
        return false;
    }

    // The guide's files, split at their headings: the code span that opens a
    // heading names the section, which runs to the next heading of the same
    // or a higher level.
    class Guide
    {
    public:
        Guide()
        {
            const fs::path docs = fs::path(vesk::test::kSourceDir) / "docs";
            for (fs::directory_iterator it(docs), end; it != end; ++it)
            {
                const std::string name = it->path().filename().string();
                if (name.rfind("scripting", 0) == 0 && it->path().extension() == ".md")
                    Add(ReadText(it->path()));
            }
        }

        bool HasFiles() const { return !m_spans.empty(); }
        bool HasSection(const std::string& name) const { return m_sections.count(name) > 0; }

        // Code spans of the named section; empty when there is none.
        std::vector<std::string> Section(const std::string& name) const
        {
            const auto found = m_sections.find(name);
            return found == m_sections.end() ? std::vector<std::string>() : CodeSpans(found->second);
        }

        // Any code span of the whole guide.
        bool Mentions(const std::function<bool(const std::string&)>& match) const
        {
            return std::any_of(m_spans.begin(), m_spans.end(), match);
        }

    private:
        void Add(const std::string& text)
        {
            for (auto& span : CodeSpans(text))
                m_spans.push_back(span);
            std::vector<std::pair<size_t, std::string>> open;  // level, name
            std::istringstream lines(text);
            std::string line;
            bool inFence = false;
            while (std::getline(lines, line))
            {
                if (line.rfind("```", 0) == 0)
                    inFence = !inFence;
                const size_t level = inFence ? 0 : line.find_first_not_of('#');
                if (level > 0 && level != std::string::npos && line[level] == ' ')
                {
                    while (!open.empty() && open.back().first >= level)
                        open.pop_back();
                    const auto spans = CodeSpans(line);
                    open.emplace_back(level, spans.empty() ? std::string() : spans.front());
                    continue;
                }
                for (const auto& [_, name] : open)
                {
                    if (!name.empty())
                        m_sections[name] += line + "\n";
                }
            }
        }

        std::vector<std::string> m_spans;
        std::map<std::string, std::string> m_sections;
    };

    std::vector<std::string> EventNames()
    {
        const std::string header =
            ReadText(fs::path(vesk::test::kSourceDir) / "src" / "scripting" / "EventIds.h");
        static const std::regex constant("Fnv1a32\\(\"(\\w+)\"\\)");
        std::vector<std::string> names;
        for (std::sregex_iterator it(header.begin(), header.end(), constant), end; it != end; ++it)
            names.push_back((*it)[1]);
        return names;
    }

    struct ClassMembers
    {
        std::set<std::string> members;
        std::set<std::string> bases;
    };

    void CollectFunctions(lua_State* L, std::set<std::string>& names)
    {
        lua_pushnil(L);
        while (lua_next(L, -2) != 0)
        {
            if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TFUNCTION)
                names.insert(lua_tostring(L, -2));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }

    // Every registered class of the state by its script name.
    void CollectClasses(lua_State* L, std::map<std::string, ClassMembers>& classes)
    {
        const auto& registered = luabind::detail::class_registry::get_registry(L)->get_classes();
        for (const auto& [type, crep] : registered)
        {
            ClassMembers& entry = classes[crep->name()];
            crep->get_table(L);
            CollectFunctions(L, entry.members);
            crep->get_default_table(L);
            CollectFunctions(L, entry.members);
            for (const auto* base : crep->bases())
                entry.bases.insert(base->name());
        }
    }

    // The symbol a code span shows for each operator the binding layer
    // dispatches.
    const std::map<std::string, std::string> kOperators = {
        {"__add", "+"}, {"__sub", "-"}, {"__mul", "*"}, {"__div", "/"}, {"__pow", "^"}, {"__unm", "-"},
        {"__eq", "=="}, {"__lt", "<"}, {"__le", "<="}, {"__concat", ".."}, {"__len", "#"},
        {"__call", "()"}, {"__tostring", "tostring"},
    };

    bool IsDocumented(const Guide& guide, const std::map<std::string, ClassMembers>& classes,
                      const std::string& className, const std::string& member)
    {
        // Every class has it; the guide explains it once for all of them.
        if (member == "__type")
            return guide.Mentions([](const std::string& s) { return s == "__type"; });
        const auto spans = guide.Section(className);
        const auto inSection = [&](const std::function<bool(const std::string&)>& match) {
            return std::any_of(spans.begin(), spans.end(), match);
        };
        if (member == "__init")
            return inSection([&](const std::string& s) { return s.rfind(className + "(", 0) == 0; });
        if (const auto op = kOperators.find(member); op != kOperators.end())
            return inSection([&](const std::string& s) { return s == op->second; });
        if (inSection([&](const std::string& s) { return IsWordIn(member, s); }))
            return true;
        const auto found = classes.find(className);
        if (found == classes.end())
            return false;
        for (const std::string& base : found->second.bases)
        {
            if (IsDocumented(guide, classes, base, member))
                return true;
        }
        return false;
    }

    TEST(Guide, EveryEventTheServerFiresHasAnEntry)
    {
        const Guide guide;
        ASSERT_TRUE(guide.HasFiles());
        const auto events = EventNames();
        ASSERT_THAT(events, Contains("PlayerJoin"));
        std::vector<std::string> missing;
        for (const std::string& name : events)
        {
            if (!guide.HasSection(name))
                missing.push_back(name);
        }
        EXPECT_THAT(missing, IsEmpty()) << "events without a heading `Name` in docs/scripting*.md";
    }

    TEST(Guide, EveryClassAndItsMembersHaveAnEntry)
    {
        const Guide guide;
        ASSERT_TRUE(guide.HasFiles());
        std::map<std::string, ClassMembers> classes;
        vesk::test::LuaHarness restricted;
        CollectClasses(restricted.State(), classes);
        vesk::test::LuaHarness unrestricted("Server.IKnowWhatImDoing = true");
        CollectClasses(unrestricted.State(), classes);
        ASSERT_TRUE(classes.count("Player") && classes["Player"].members.count("GetName"));
        ASSERT_TRUE(classes["Vehicle"].members.count("Create"));
        ASSERT_TRUE(classes["ConsoleManager"].members.count("Run"));

        std::vector<std::string> missing;
        for (const auto& [name, entry] : classes)
        {
            // The binding library's own record type behind class_info().
            if (name == "class_info_data")
                continue;
            if (!guide.HasSection(name))
            {
                missing.push_back(name);
                continue;
            }
            for (const std::string& member : entry.members)
            {
                if (!IsDocumented(guide, classes, name, member))
                    missing.push_back(name + ":" + member);
            }
        }
        EXPECT_THAT(missing, IsEmpty()) << "classes without a heading `Name`, or members not in their class's "
                                           "section, in docs/scripting*.md";
    }

    // Names of the table at the top of the stack (string keys only); pops it.
    std::set<std::string> Keys(lua_State* L)
    {
        std::set<std::string> keys;
        lua_pushnil(L);
        while (lua_next(L, -2) != 0)
        {
            if (lua_type(L, -2) == LUA_TSTRING)
                keys.insert(lua_tostring(L, -2));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
        return keys;
    }

    std::map<std::string, std::set<std::string>> Globals(lua_State* L)
    {
        std::map<std::string, std::set<std::string>> globals;
        lua_pushglobaltable(L);
        for (const std::string& name : Keys(L))
        {
            lua_getglobal(L, name.c_str());
            if (lua_type(L, -1) == LUA_TTABLE && name != "_G")
                globals[name] = Keys(L);
            else
            {
                globals[name];
                lua_pop(L, 1);
            }
        }
        return globals;
    }

    TEST(Guide, EveryGlobalAndLibraryAdditionHasAnEntry)
    {
        const Guide guide;
        ASSERT_TRUE(guide.HasFiles());
        lua_State* plain = luaL_newstate();
        luaL_openlibs(plain);
        const auto standard = Globals(plain);
        lua_close(plain);

        vesk::test::LuaHarness module;
        const auto offered = Globals(module.State());
        ASSERT_TRUE(offered.count("DefaultWorld") && offered.at("math").count("clamp"));

        std::vector<std::string> missing;
        for (const auto& [name, fields] : offered)
        {
            if (name.rfind("__", 0) == 0)
                continue;
            const auto known = standard.find(name);
            if (known == standard.end())
            {
                if (!guide.Mentions([&](const std::string& s) { return IsWordIn(name, s); }))
                    missing.push_back(name);
                continue;
            }
            for (const std::string& field : fields)
            {
                const std::string qualified = name + "." + field;
                if (!known->second.count(field) &&
                    !guide.Mentions([&](const std::string& s) { return s.find(qualified) != std::string::npos; }))
                    missing.push_back(qualified);
            }
        }
        EXPECT_THAT(missing, IsEmpty()) << "globals and library functions not in a code span of docs/scripting*.md";
    }
}
