/*
 * Checks how require resolves names in a module's Lua state. The module's server/packages folder
 * comes before the base folder's lua/packages, and nothing a script does to package.path,
 * package.cpath or the package global moves the search. Linked files are read only if they stay
 * inside their package folder, and native libraries are searched only when Server.IKnowWhatImDoing
 * lifts the sandbox. Each test writes files through LuaHarness into the module or base folder,
 * then runs snippets whose returned values, joined by ', ', are compared with the expected text.
 * The last test checks the strings Module::BuildSearchPath builds.
 */
#include "support/LuaHarness.h"

#include "scripting/Module.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;
using vesk::Module;
using vesk::test::ExpectLua;
using vesk::test::LuaHarness;

namespace
{
    // A shared library of the system that is no Lua module: loading it
    // fails looking for its luaopen_ function, which tells that it was loaded.
    const char* const systemLibrary = "/usr/lib/x86_64-linux-gnu/libz.so.1";

    // The snippets cover the search order and both file patterns. util exists in both folders and
    // the module's copy wins. shared exists only in the base folder and is still found. lib has no
    // lib.lua, so the ?/init.lua pattern supplies it.
    TEST(PackageSearch, ModulePackagesBeforeTheBaseFolder)
    {
        LuaHarness harness;
        harness.WriteModuleFile("server/packages/util.lua", "return 'module util'");
        harness.WriteBaseFile("lua/packages/util.lua", "return 'base util'");
        harness.WriteBaseFile("lua/packages/shared.lua", "return 'base shared'");
        harness.WriteModuleFile("server/packages/lib/init.lua", "return 'lib init'");
        // A dotted name maps to a subfolder, and select(2, ...) returns the file path require
        // passes after the name. The gsub below cuts that path down to the part after /scripts/,
        // returning the text and the substitution count 1.
        harness.WriteModuleFile("server/packages/deep/part.lua", "return select(2, ...)");
        ExpectLua(harness, {
            {"return require 'util'", "module util"},
            {"return require 'shared'", "base shared"},
            {"return require 'lib'", "lib init"},
            {"return (require 'deep.part'):gsub('.*/scripts/', '')", "m/server/packages/deep/part.lua, 1"},
        });
    }

    // Emptying package.path, pointing it at /tmp or setting package.cpath changes nothing, because
    // the module's file is still found. Clearing package.loaded.util makes the second snippet
    // search again instead of returning the cached value. In the cpath case, an error with 'not
    // found' and no luaopen shows libz was never opened.
    TEST(PackageSearch, ScriptsCannotMoveTheSearch)
    {
        LuaHarness harness;
        harness.WriteModuleFile("server/packages/util.lua", "return 'module util'");
        ExpectLua(harness, {
            {"package.path = '' return require 'util'", "module util"},
            {"package.path = '/tmp/?.lua' package.loaded.util = nil return require 'util'", "module util"},
            // The stock searchers load any library on a path the script sets.
            {"package.cpath = '/usr/lib/x86_64-linux-gnu/?.so.1' local ok, e = pcall(require, 'libz') "
             "return ok, e:find('luaopen') == nil, e:find('not found') ~= nil",
             "false, true, true"},
            {"return #package.searchers", "3"},
        });
        // The package folders of the module, nothing else.
        const std::string tried = harness.Run("return select(2, pcall(require, 'missing'))");
        // The error lists every path tried, so it must name the module's own package file and must
        // not show the /tmp pattern the script set earlier.
        EXPECT_NE(tried.find(harness.ModulePath() + "/server/packages/missing.lua"), std::string::npos) << tried;
        EXPECT_EQ(tried.find("/tmp/?"), std::string::npos) << tried;
    }

    // The searchers hold the package table themselves: the global is the
    // script's to drop or replace.
    TEST(PackageSearch, RequireNeedsNoPackageGlobal)
    {
        LuaHarness harness;
        harness.WriteModuleFile("server/packages/util.lua", "return 'module util'");
        harness.WriteModuleFile("server/packages/other.lua", "return 'other'");
        // package is set to nil, to a table whose every read raises 'trap', and to a number.
        // require still loads in the first two cases and in the third gives only its ordinary
        // not-found message, so the searchers never read the global.
        ExpectLua(harness, {
            {"package = nil return require 'util'", "module util"},
            {"package = setmetatable({}, {__index = function() error('trap') end}) return require 'other'",
             "other"},
            {"package = 5 return select(2, pcall(require, 'missing')):match('^[^\\n]*')",
             "module 'missing' not found:"},
        });
    }

    // A found file is opened by walking it from its package folder: a link
    // that leads out of the module (or out of the shared package folder) is
    // refused when the file is read, whatever the search saw.
    TEST(PackageSearch, FilesAreReadFromInsideTheirFolder)
    {
        LuaHarness harness;
        harness.WriteBaseFile("secret.lua", "return 'outside'");
        harness.WriteModuleFile("shared/util.lua", "return 'inside'");
        // The #! line is skipped but still counted, so currentline of the return statement is 2.
        harness.WriteModuleFile("server/packages/shebang.lua",
                                "#!/usr/bin/lua\nreturn debug.getinfo(1, 'l').currentline");
        harness.WriteModuleFile("server/packages/bom.lua", "\xEF\xBB\xBFreturn 'bom'");
        harness.WriteBaseFile("lua/packages/base.lua", "return 'base'");
        // From server/packages, four steps up reach the base folder, so out.lua points at
        // secret.lua outside the module. in.lua climbs two steps and stays in the module's shared
        // folder. baseout.lua leaves the base's lua/packages folder, so of the three links only
        // in.lua may load.
        fs::create_symlink("../../../../secret.lua", harness.ModulePath() + "/server/packages/out.lua");
        fs::create_symlink("../../shared/util.lua", harness.ModulePath() + "/server/packages/in.lua");
        fs::create_symlink("../../secret.lua", harness.BasePath() + "/lua/packages/baseout.lua");
        const std::string refused = "not permitted to leave its package folder";
        // The last snippet checks that the refusal does not carry the linked file's text into the
        // error message.
        ExpectLua(harness, {
            {"return require 'in'", "inside"},
            {"return require 'shebang'", "2"},
            {"return require 'bom'", "bom"},
            {"return require 'base'", "base"},
            {"local ok, e = pcall(require, 'out') return ok, e:find('" + refused + "', 1, true) ~= nil",
             "false, true"},
            {"local ok, e = pcall(require, 'baseout') return ok, e:find('" + refused + "', 1, true) ~= nil",
             "false, true"},
            {"local ok, e = pcall(require, 'out') return e:find('outside', 1, true)", "nil"},
        });
    }

    // In a restricted state, a library copied into the package folder as z.so is not even opened:
    // the error has no luaopen in it. Unrestricted, the error names luaopen_z, showing the file
    // was opened and searched for its entry point, yet a script's own cpath still reaches no
    // system library.
    TEST(PackageSearch, NativeLibrariesOnlyFromTheTemplatesWhenUnrestricted)
    {
        LuaHarness restricted;
        fs::create_directories(restricted.ModulePath() + "/server/packages");
        fs::copy_file(systemLibrary, restricted.ModulePath() + "/server/packages/z.so");
        EXPECT_EQ(restricted.Run("local ok, e = pcall(require, 'z') return ok, e:find('luaopen') == nil"),
                  "false, true");

        LuaHarness harness("Server.IKnowWhatImDoing = true");
        fs::create_directories(harness.ModulePath() + "/server/packages");
        fs::copy_file(systemLibrary, harness.ModulePath() + "/server/packages/z.so");
        const std::string found = harness.Run("return pcall(require, 'z')");
        EXPECT_NE(found.find("luaopen_z"), std::string::npos) << found;
        const std::string other = harness.Run("package.cpath = '/usr/lib/x86_64-linux-gnu/?.so.1' "
                                              "local ok, e = pcall(require, 'libz') return e:find('luaopen') == nil");
        EXPECT_EQ(other, "true");
    }

    // For path, BuildSearchPath gives the module's ?.lua and ?/init.lua before the base folder's,
    // each entry ended by ';'. It returns an empty string for cpath in a restricted state, for a
    // null module and for any kind other than path or cpath. package.path in the state holds the
    // same string, though changing it moves nothing.
    TEST(PackageSearch, SearchPaths)
    {
        LuaHarness harness;
        const std::string m = harness.ModulePath();
        const std::string base = harness.BasePath();
        EXPECT_EQ(Module::BuildSearchPath("path", &harness.GetModule()),
                  m + "/server/packages/?.lua;" + m + "/server/packages/?/init.lua;" + base + "/lua/packages/?.lua;" +
                      base + "/lua/packages/?/init.lua;");
        EXPECT_EQ(Module::BuildSearchPath("cpath", &harness.GetModule()), "");
        EXPECT_EQ(Module::BuildSearchPath("path", nullptr), "");
        EXPECT_EQ(Module::BuildSearchPath("other", &harness.GetModule()), "");
        EXPECT_EQ(harness.Run("return package.path == '" + Module::BuildSearchPath("path", &harness.GetModule()) + "'"),
                  "true");

        // With the sandbox lifted, cpath has a ?.so entry in the module's package folder before
        // one in the base folder's.
        LuaHarness unrestricted("Server.IKnowWhatImDoing = true");
        EXPECT_EQ(Module::BuildSearchPath("cpath", &unrestricted.GetModule()),
                  unrestricted.ModulePath() + "/server/packages/?.so;" + unrestricted.BasePath() +
                      "/lua/packages/?.so;");
    }
}
