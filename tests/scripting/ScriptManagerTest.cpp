// Module folders loaded by a whole server built in-process: the folder
// filter, the order of scripts and of modules, load errors, client scripts,
// firing events into every module and the error limit.
#include "lib/JoinClient.h"
#include "lib/RpcClient.h"
#include "support/InProcessServer.h"
#include "support/LogCapture.h"
#include "support/LuaHarness.h"
#include "support/OutsideReader.h"

#include "core/Console.h"
#include "core/Server.h"
#include "net/RpcIds.h"
#include "net/packets/WireFormat.h"
#include "world/PlayerManager.h"
#include "scripting/EventIds.h"
#include "scripting/Module.h"
#include "scripting/ScriptManager.h"
#include "shared/Database.h"
#include "shared/Fnv1a32.h"
#include "shared/Timer.h"

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <sqlite3.h>

#include <functional>
#include <sstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace
{
    namespace fs = boost::filesystem;
    using ::testing::ElementsAre;
    using ::testing::HasSubstr;
    using ::testing::Not;
    using ::testing::UnorderedElementsAre;
    using vesk::Module;
    using vesk::ScriptManager;
    using vesk::test::InProcessServer;
    using vesk::test::LogCapture;
    using vesk::test::RunLua;
    using vesk::util::Fnv1a32;

    // What the modules' Record calls saw, in order.
    std::vector<std::string> recorded;

    // Start registers this as the global Record in every loaded module. It appends its argument to
    // recorded, so tests can check which handlers ran and in what order across modules.
    // luaL_checkstring raises in the calling state if the argument is neither a string nor a
    // number.
    int Record(lua_State* L)
    {
        recorded.emplace_back(luaL_checkstring(L, 1));
        return 0;
    }

    // Fixture holding one in-process server at a time, plus a LogCapture whose text the tests
    // search for the server's log lines.
    class Modules : public ::testing::Test
    {
    protected:
        // Starts a server whose scripts folder holds files (path, text); a
        // path ending in "/" makes a folder, one beginning with "/" is in the
        // base folder.
        void Start(const std::map<std::string, std::string>& files, const std::string& config = "")
        {
            // recorded outlives servers and tests, so it is emptied first. Resetting the old
            // server before making the next means a test that calls Start twice never has two
            // servers running.
            recorded.clear();
            server.reset();
            server = std::make_unique<InProcessServer>(config, std::vector<std::string>{}, [&](InProcessServer& s) {
                for (const auto& [path, text] : files)
                {
                    // Entries come in three kinds. A path starting with '/' is written under the
                    // base folder with the slash removed, one ending in '/' only makes a folder
                    // under scripts, and anything else is a file under scripts.
                    if (!path.empty() && path.front() == '/')
                        s.Dir().WriteFile(path.substr(1), text);
                    else if (!path.empty() && path.back() == '/')
                        fs::create_directories(fs::path(s.Dir().Path()) / "scripts" / path);
                    else
                        s.Dir().WriteFile("scripts/" + path, text);
                }
            });
            // Record is added only after loading, so a script can call it from handlers but not at
            // its top level, where it is still nil. Modules without a state are skipped.
            for (const auto& [name, module] : Scripts().GetModules())
            {
                if (module->GetState())
                    lua_register(module->GetState(), "Record", &Record);
            }
        }

        ScriptManager& Scripts() { return *server->GetServer().GetScriptManager(); }

        // Runs a snippet in the named module's state and returns RunLua's text. When Find gives
        // nothing it returns a 'no module' text, so a missing module shows up as a mismatch rather
        // than a crash.
        std::string Run(const std::string& module, const std::string& snippet)
        {
            auto found = Scripts().Find(module);
            return found ? RunLua(found->GetState(), snippet) : "no module " + module;
        }

        // Module names in the manager's own order; the ElementsAre checks below depend on that
        // order.
        std::vector<std::string> Names()
        {
            std::vector<std::string> names;
            for (const auto& entry : Scripts().GetModules())
                names.push_back(entry.first);
            return names;
        }

        LogCapture log;
        std::unique_ptr<InProcessServer> server;
    };

    const char* const recordPing = "Events:Subscribe('Ping', function() Record(module_name) end)";

    // The folder listing keeps empty and Disabled but drops .git, old-disabled and the plain file,
    // and empty is listed but fails to load. Names and event order are _base, alpha, Beta,
    // Disabled, where byte order would put Beta and Disabled first, so names are compared ignoring
    // case. FireEvent returns true because no handler returned false.
    TEST_F(Modules, FolderFilterAndEventOrder)
    {
        Start({
            {"alpha/server/main.lua", recordPing},
            {"Beta/server/main.lua", recordPing},
            {"_base/server/main.lua", recordPing},
            {".git/server/main.lua", recordPing},
            {"old-disabled/server/main.lua", recordPing},
            {"Disabled/server/main.lua", recordPing},
            {"empty/", ""},
            {"readme.txt", "not a module"},
        });
        EXPECT_THAT(Scripts().ListModuleFolders(), UnorderedElementsAre("alpha", "Beta", "_base", "Disabled", "empty"));
        EXPECT_THAT(Names(), ElementsAre("_base", "alpha", "Beta", "Disabled"));
        EXPECT_THAT(log.Text(), HasSubstr("Failed to load module empty: Module can't be loaded because the path is "
                                          "empty"));
        EXPECT_TRUE(Scripts().FireEvent(Fnv1a32("Ping")));
        EXPECT_THAT(recorded, ElementsAre("_base", "alpha", "Beta", "Disabled"));
    }

    TEST_F(Modules, ScriptOrderInAModule)
    {
        // Each script appends its word to the global order, so the final text records the order
        // the scripts ran in.
        const std::string add = "order = (order or '') .. ' ' .. ";
        Start({
            {"m/server/a.lua", add + "'a'"},
            {"m/server/_init.lua", add + "'init'"},
            {"m/server/lib/_INIT.LUA", add + "'lib-init'"},
            {"m/server/lib/b.Lua", add + "'b'"},
            {"m/server/packages/_init.lua", add + "'packages-init'"},
            {"m/server/packages/x/init.lua", add + "'packages-x'"},
            {"m/server/notes.txt", add + "'text'"},
            {"m/shared/s.lua", add + "'shared'"},
        });
        const std::string order = Run("m", "return order");
        // Shared first; in server every init file before the rest, in walk
        // order, nothing else from packages.
        EXPECT_EQ(order.substr(0, 7), " shared") << order;
        // After the 7 characters of ' shared', the rest begins with a space, so the walk starts at
        // 1 and cuts a word at each next space or at the end. For example, ' init lib-init
        // packages-init a b' gives five words.
        const std::string server = order.substr(7);
        std::vector<std::string> words;
        for (size_t at = 1; at < server.size();)
        {
            const size_t end = std::min(server.find(' ', at), server.size());
            words.push_back(server.substr(at, end - at));
            at = end + 1;
        }
        // Five words means the .LUA and .Lua files ran, while the text file and
        // packages/x/init.lua did not.
        ASSERT_EQ(words.size(), 5u) << order;
        EXPECT_THAT(std::vector<std::string>(words.begin(), words.begin() + 3),
                    UnorderedElementsAre("init", "lib-init", "packages-init"));
        EXPECT_THAT(std::vector<std::string>(words.begin() + 3, words.end()), UnorderedElementsAre("a", "b"));
        EXPECT_THAT(log.Text(), HasSubstr("[info ] Loading module m\n"));
        EXPECT_THAT(log.Text(), HasSubstr("[info ] \tLoading script \"server/a.lua\"\n"));
        EXPECT_THAT(log.Text(), HasSubstr("[info ] Module m loaded successfully\n"));
    }

    TEST_F(Modules, ScriptErrorsDoNotStopTheLoad)
    {
        // a.lua fails to compile, b.lua fails after setting b, c.lua runs, and the last file name
        // carries an ampersand and quotes.
        Start({
            {"m/server/a.lua", "x = = 1"},
            {"m/server/b.lua", "b = 1 error('late')"},
            {"m/server/c.lua", "c = 1"},
            {"m/server/d&\"e\".lua", "d = 1"},
        });
        const std::string text = log.Text();
        EXPECT_THAT(text, HasSubstr("[error] Failed to load Lua in module m: \n[error]   "));
        EXPECT_THAT(text, HasSubstr("a.lua:1: unexpected symbol near '='\n"));
        EXPECT_THAT(text, HasSubstr("[error] Failed to run file b.lua in module m: \n[error]   "));
        // In the log, each & and each quote in the file name gets an & put before it, so d&"e".lua
        // appears as d&&&"e&".lua.
        EXPECT_THAT(text, HasSubstr("\tLoading script \"server/d&&&\"e&\".lua\"\n"));
        EXPECT_THAT(text, HasSubstr("[info ] Module m loaded with errors\n"));
        // The assignment made before b.lua's error stays, and the files after the failing ones
        // still ran.
        EXPECT_EQ(Run("m", "return b, c, d"), "1, 1, 1");
        // Load errors do not count towards the error limit.
        EXPECT_EQ(Scripts().Find("m")->GetErrorCount(), 0u);
    }

    TEST_F(Modules, ClientScriptsAreGatheredInsideTheModuleOnly)
    {
        Start({
            {"m/client/main.lua", "print('client')"},
            {"m/client/_init.lua", "print('init')"},
            {"m/client/empty.lua", ""},
            {"m/client/packages/p.lua", "print('p')"},
            {"m/client/readme.txt", "not lua"},
            {"m/shared/s.lua", "shared = true"},
        });
        // The links are made after Start, so Reload gathers the client files again with the links
        // present. Neither the file link to config.lua nor the folder link to outside may appear
        // in the list.
        const fs::path base = server->Dir().Path();
        // A link out of the module would send the server's own files.
        fs::create_symlink(base / "config.lua", base / "scripts/m/client/secret.lua");
        fs::create_directories(base / "outside");
        server->Dir().WriteFile("outside/x.lua", "print('outside')");
        fs::create_directory_symlink(base / "outside", base / "scripts/m/client/linked");
        Scripts().Reload("m");

        auto module = Scripts().Find("m");
        ASSERT_TRUE(module);
        // Keyed by path so the checks do not depend on the order GetClientScripts gives. The
        // module's shared scripts are listed with the client ones, client/packages is included,
        // and the .txt file is not.
        std::map<std::string, const vesk::ClientScript*> byPath;
        for (const auto& script : module->GetClientScripts())
            byPath[script.path] = &script;
        std::vector<std::string> paths;
        for (const auto& entry : byPath)
            paths.push_back(entry.first);
        EXPECT_THAT(paths, ElementsAre("client/_init.lua", "client/empty.lua", "client/main.lua",
                                       "client/packages/p.lua", "shared/s.lua"));
        // Only _init files carry isInit. An empty file keeps empty text, while a non-empty one is
        // stored compressed.
        EXPECT_TRUE(byPath["client/_init.lua"]->isInit);
        EXPECT_FALSE(byPath["client/main.lua"]->isInit);
        EXPECT_EQ(byPath["client/empty.lua"]->text, "");
        // zlib at level 9: the stream header 78 DA.
        EXPECT_EQ(byPath["client/main.lua"]->text.substr(0, 2), "\x78\xDA");
        EXPECT_EQ(Run("m", "return shared"), "true");
    }

    // The base folder's autorun scripts belong to every module, but only
    // when the operator lifted the sandbox.
    TEST_F(Modules, AutorunFolders)
    {
        // The keys starting with '/' go to the base folder, so those three scripts live in
        // lua/autorun, outside any module.
        const std::map<std::string, std::string> files{
            {"/lua/autorun/shared/s.lua", "order = (order or '') .. 'autorun-shared '"},
            {"/lua/autorun/server/a.lua", "order = (order or '') .. 'autorun-server '"},
            {"/lua/autorun/client/c.lua", "c = 1"},
            {"m/server/main.lua", "order = (order or '') .. 'own'"},
        };
        Start(files);
        // Restricted, the autorun files neither run nor go to clients.
        EXPECT_EQ(Run("m", "return order"), "own");
        EXPECT_TRUE(Scripts().Find("m")->GetClientScripts().empty());

        Start(files, "Server.IKnowWhatImDoing = true");
        // Unrestricted, autorun shared runs before autorun server, and both run before the
        // module's own script. Clients get the shared and client autorun files, named relative to
        // the module folder.
        EXPECT_EQ(Run("m", "return order"), "autorun-shared autorun-server own");
        std::vector<std::string> paths;
        for (const auto& script : Scripts().Find("m")->GetClientScripts())
            paths.push_back(script.path);
        EXPECT_THAT(paths, ElementsAre("../../lua/autorun/shared/s.lua", "../../lua/autorun/client/c.lua"));
    }

    TEST_F(Modules, ModuleNames)
    {
        // Loading an already loaded module under another case does nothing: loads stays 1 and one
        // name is listed.
        Start({{"alpha/server/main.lua", "loads = (loads or 0) + 1"}, {"empty/", ""}, {"readme.txt", "text"}});
        Scripts().Load("ALPHA");
        EXPECT_THAT(Names(), ElementsAre("alpha"));
        EXPECT_EQ(Run("alpha", "return loads"), "1");
        // Unload matches any case and returns false once the module is gone. Loading again as
        // ALPHA takes the folder's own spelling for module_name.
        ASSERT_TRUE(Scripts().Unload("Alpha"));
        EXPECT_FALSE(Scripts().Unload("alpha"));
        Scripts().Load("ALPHA");
        EXPECT_THAT(Names(), ElementsAre("alpha"));
        EXPECT_EQ(Run("alpha", "return module_name"), "alpha");

        // Only a folder directly under scripts is a module.
        server->Dir().WriteFile("elsewhere/server/main.lua", "escaped = true");
        // A name too long for the file system is missing as well.
        const std::vector<std::string> refused = {"../elsewhere", "alpha/server", "..", ".", "", "missing",
                                                  "readme.txt", std::string(300, 'a')};
        // Each refused name is outside scripts, below a module, a dot name, empty, absent, a plain
        // file or too long. Each gives the same 'does not exist' line and loads nothing.
        for (const std::string& name : refused)
        {
            Scripts().Load(name);
            EXPECT_THAT(log.Text(), HasSubstr("[info ] Failed to load module " + name +
                                              ": Module can't be loaded because the path does not exist\n"));
        }
        EXPECT_THAT(Names(), ElementsAre("alpha"));
    }

    TEST_F(Modules, OwnLoadAndUnloadEvents)
    {
        // ModuleLoad reaches the handler with no argument table, so tostring(args) gives 'nil'.
        // ModuleUnload runs when the module unloads.
        Start({{"m/server/main.lua", "Events:Subscribe('ModuleLoad', function(args) loaded = 'with ' .. tostring(args) end) "
                                     "Events:Subscribe('ModuleUnload', function() Record('unload') end)"}});
        EXPECT_EQ(Run("m", "return loaded"), "with nil");
        Scripts().Unload("m");
        EXPECT_THAT(recorded, ElementsAre("unload"));
        EXPECT_THAT(log.Text(), HasSubstr("[info ] Module m unloaded successfully\n"));
    }

    // The server's own events: ServerStart once,
    // PreTick and PostTick around each tick, and every module's unload while
    // the server goes.
    TEST_F(Modules, ServerEvents)
    {
        Start({
            {"a/server/main.lua", "starts = 0 Events:Subscribe('ServerStart', function(args) "
                                  "starts = starts + 1 end) "
                                  "Events:Subscribe('PreTick', function() Record('pre') end) "
                                  "Events:Subscribe('PostTick', function() Record('post') end) "
                                  "Events:Subscribe('ModuleUnload', function() Record('unload a') end)"},
            {"b/server/main.lua", "Events:Subscribe('ModuleUnload', function() Record('unload b') end)"},
        });
        // ServerStart ran once while the server started. One Tick fires PreTick and then PostTick,
        // and Stop runs a's ModuleUnload before b's.
        EXPECT_EQ(Run("a", "return starts"), "1");
        server->GetServer().Tick();
        EXPECT_THAT(recorded, ElementsAre("pre", "post"));
        recorded.clear();
        server->Stop();
        EXPECT_THAT(recorded, ElementsAre("unload a", "unload b"));
    }

    TEST_F(Modules, FireWalksEveryModule)
    {
        // a's handler changes its args and returns false, yet b still sees n as 1, because every
        // module gets its own copy; the empty value arrives as nil. One false return makes
        // FireEvent false but does not stop the walk. An event no module subscribes to returns
        // true.
        Start({
            {"a/server/main.lua", "Events:Subscribe('E', function(args) Record('a ' .. tostring(args.n)) "
                                  "args.n = 99 return false end)"},
            {"b/server/main.lua", "Events:Subscribe('E', function(args) Record('b ' .. tostring(args.n) .. ' ' .. "
                                  "tostring(args.s) .. ' ' .. tostring(args.flag) .. ' ' .. tostring(args.none)) end)"},
            {"c/server/main.lua", "Events:Subscribe('Other', function() Record('c') end)"},
        });
        const vesk::EventArguments arguments{{"n", 1.0}, {"s", std::string("text")}, {"flag", true}, {"none", {}}};
        EXPECT_FALSE(Scripts().FireEvent(Fnv1a32("E"), arguments));
        EXPECT_THAT(recorded, ElementsAre("a 1", "b 1 text true nil"));
        EXPECT_TRUE(Scripts().FireEvent(Fnv1a32("Nobody")));
    }

    TEST_F(Modules, UnloadDuringAWalk)
    {
        Start({
            {"a/server/main.lua", "Events:Subscribe('E', function() Record('a') UnloadModule('b') "
                                  "UnloadModule('a') Record(string.rep('a', 3)) end) "
                                  "Events:Subscribe('E', function() Record('a2') end)"},
            {"b/server/main.lua", "Events:Subscribe('E', function() Record('b') end)"},
        });
        // A lambda passed as a lua_CFunction cannot capture, so it reaches the manager through a
        // static pointer set just before.
        static ScriptManager* scripts = nullptr;
        scripts = &Scripts();
        lua_register(Scripts().Find("a")->GetState(), "UnloadModule", [](lua_State* L) {
            scripts->Unload(lua_tostring(L, 1));
            return 0;
        });
        // The walk keeps the modules it copied, with their states open, also
        // the one whose handler unloaded it.
        Scripts().FireEvent(Fnv1a32("E"));
        // a's first handler goes on after unloading both modules, and its second handler still
        // runs. b, already unloaded, still gets the event from the copied list. Afterwards Find
        // finds neither module.
        EXPECT_THAT(recorded, ElementsAre("a", "aaa", "a2", "b"));
        EXPECT_FALSE(Scripts().Find("a"));
        EXPECT_FALSE(Scripts().Find("b"));
    }

    // A transaction left open would hold every other module's writes.
    TEST_F(Modules, UnloadRollsBackTheTransactionTheModuleBegan)
    {
        // a opens a transaction with a raw BEGIN and inserts a row. Unloading the other module
        // leaves it open; unloading a rolls it back with a warning, and the row is gone.
        Start({{"a/server/main.lua", "SQL:Execute('CREATE TABLE IF NOT EXISTS t(v)')"},
               {"b/server/main.lua", "x = 1"}});
        const auto database = server->GetServer().GetDatabase();
        ASSERT_EQ(Run("a", "SQL:Execute('BEGIN') SQL:Execute('INSERT INTO t VALUES(1)')"), "");
        Scripts().Unload("b");
        EXPECT_FALSE(sqlite3_get_autocommit(database->Handle()));
        EXPECT_THAT(log.Text(), Not(HasSubstr("Rolled back")));

        Scripts().Unload("a");
        EXPECT_TRUE(sqlite3_get_autocommit(database->Handle()));
        EXPECT_THAT(log.Text(), HasSubstr("[warn ] Rolled back the database transaction that module a left open\n"));
        sqlite3pp::query count(*database, "SELECT count(*) FROM t");
        ASSERT_EQ(count.Step(), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(count.Handle(), 0), 0);
    }

    // A module whose commit failed, for a broken deferred foreign key or for
    // a reader in another process, must take no other module's acknowledged
    // writes with it, neither when it unloads nor when the server stops.
    TEST_F(Modules, AFailedCommitLosesNoOtherModulesWrites)
    {
        // The commit fails in two ways. A row in c naming no row of p breaks the deferred key at
        // COMMIT. With an outside reader open, the commit fails as locked within the 1 ms busy
        // timeout; NULL passes the foreign key, so only the reader fails that case.
        struct Case
        {
            bool outsideReader;
            const char* orphan;
            const char* error;
        };
        const Case cases[] = {
            {false, "5", "Runtime Error: FOREIGN KEY constraint failed"},
            {true, "NULL", "Runtime Error: database is locked"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.error);
            Start({{"a/server/main.lua",
                    "SQL:Execute('PRAGMA foreign_keys = ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
                    " CREATE TABLE c(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED); CREATE TABLE b(v)')"},
                   {"b/server/main.lua", "x = 1"}},
                  "Database = { BusyTimeout = 1 }");
            const std::string file = (fs::path(server->Dir().Path()) / "server.db").string();
            // Confirms that BusyTimeout from the configuration reached the connection.
            ASSERT_EQ(Run("a", "return SQL:Query('PRAGMA busy_timeout'):Execute()[1].timeout"), "1");
            std::optional<vesk::test::OutsideReader> reader;
            if (c.outsideReader)
                reader.emplace(file);
            EXPECT_EQ(Run("a", std::string("t = SQL:Transaction() SQL:Execute('INSERT INTO c VALUES(") + c.orphan +
                                   ")') return select(2, pcall(t.Commit, t))"),
                      c.error);
            // The reader goes before b writes, so only the failed commit is under test. A fresh
            // Transaction that commits with 0 and an unload with no rollback warning show nothing
            // was left open, and the reopened file must hold all 16 of b's rows.
            reader.reset();
            ASSERT_EQ(Run("b", "for i = 1, 16 do SQL:Execute('INSERT INTO b VALUES(' .. i .. ')') end"), "");
            EXPECT_EQ(Run("a", "return SQL:Transaction():Commit()"), "0");
            Scripts().Unload("a");
            EXPECT_THAT(log.Text(), Not(HasSubstr("Rolled back")));
            server->Stop();

            sqlite3pp::database reopened(file);
            sqlite3pp::query count(reopened, "SELECT count(*) FROM b");
            ASSERT_EQ(count.Step(), SQLITE_ROW);
            EXPECT_EQ(sqlite3_column_int(count.Handle(), 0), 16);
        }
    }

    // Rows of a table in server.db as another process sees them, in order,
    // joined by commas.
    std::string Committed(const std::string& folder, const std::string& table)
    {
        // Reads through a separate connection, so only committed rows count. The cases below
        // expect an empty table to read as an empty string.
        return vesk::test::ReadOutside((fs::path(folder) / "server.db").string(),
            "SELECT group_concat(v) FROM (SELECT v FROM " + table + " ORDER BY v)");
    }

    // A call into a module that fails with its transaction open would leave
    // that open for every other module's writes to fall into and be lost
    // with: the transaction goes as the call that began it ends.
    TEST_F(Modules, AFailedCallRollsBackTheTransactionItBegan)
    {
        // Fail opens a transaction, inserts, and then indexes nil before reaching Commit. Nested
        // opens one, inserts 2 and fires Inner, whose error stays inside that inner call.
        Start({{"a/server/main.lua",
                "SQL:Execute('CREATE TABLE IF NOT EXISTS a(v); CREATE TABLE IF NOT EXISTS b(v)')\n"
                "Events:Subscribe('Fail', function() t = SQL:Transaction() SQL:Execute('INSERT INTO a VALUES(1)')\n"
                "  local player = nil print(player.name) t:Commit() end)\n"
                // The failed inner call did not begin the transaction.
                "Events:Subscribe('Nested', function() local t = SQL:Transaction()\n"
                "  SQL:Execute('INSERT INTO a VALUES(2)') Events:Fire('Inner') t:Commit() end)\n"
                "Events:Subscribe('Inner', function() error('inner') end)"},
               {"b/server/main.lua", "Events:Subscribe('Write', function(args) "
                                     "SQL:Execute('INSERT INTO b VALUES(' .. args.v .. ')') end)"}});
        const auto database = server->GetServer().GetDatabase();
        Scripts().FireEvent(Fnv1a32("Fail"));
        // The transaction ended with the failed call, so b's three writes commit on their own, and
        // t:Rollback afterwards returns 0. Nested commits despite the inner error, leaving only 2
        // in a.
        EXPECT_TRUE(sqlite3_get_autocommit(database->Handle()));
        EXPECT_THAT(log.Text(), HasSubstr("attempt to index local 'player' (a nil value)"));
        EXPECT_THAT(log.Text(), HasSubstr("[warn ] Rolled back the database transaction that module a left open in "
                                          "a call that failed\n"));
        for (double v : {1.0, 2.0, 3.0})
            Scripts().FireEvent(Fnv1a32("Write"), {{"v", v}});
        // The script's own clean-up finds its work done.
        EXPECT_EQ(Run("a", "return t:Rollback()"), "0");
        Scripts().FireEvent(Fnv1a32("Nested"));
        EXPECT_TRUE(sqlite3_get_autocommit(database->Handle()));
        server->Stop();
        const std::string folder = server->Dir().Path();
        EXPECT_EQ(Committed(folder, "b"), "1,2,3");
        EXPECT_EQ(Committed(folder, "a"), "2");
    }

    // One module's open transaction, across calls or within the call that
    // fires an event, takes in every other module's statements: they are
    // kept or undone with it.
    TEST_F(Modules, AnotherModulesStatementsGoIntoTheOpenTransaction)
    {
        Start({{"a/server/main.lua",
                "SQL:Execute('CREATE TABLE IF NOT EXISTS a(v); CREATE TABLE IF NOT EXISTS b(v)')\n"
                "Events:Subscribe('Open', function() t = SQL:Transaction() SQL:Execute('INSERT INTO a VALUES(1)') end)\n"
                "Events:Subscribe('Undo', function() t:Rollback() end)\n"
                "Events:Subscribe('Inside', function() local t = SQL:Transaction()\n"
                "  SQL:Execute('INSERT INTO a VALUES(2)') Events:Fire('Write') t:Rollback() end)\n"
                "Events:Subscribe('InsideCommitted', function() local t = SQL:Transaction()\n"
                "  SQL:Execute('INSERT INTO a VALUES(3)') Events:Fire('Write') Events:Fire('Read') t:Commit() end)"},
               {"b/server/main.lua",
                "local n = 0\n"
                "Events:Subscribe('Write', function() n = n + 1 SQL:Execute('INSERT INTO b VALUES(' .. n .. ')')\n"
                "  Record('written') end)\n"
                "Events:Subscribe('Read', function() Record(SQL:Query('SELECT group_concat(v) AS v FROM a'):Execute()[1].v) end)"}});
        // Trace: Open starts a's transaction with a 1, Write puts b 1 into it, and Undo rolls both
        // back. Inside writes a 2 and b 2 and rolls both back. InsideCommitted writes a 3 and b 3,
        // Read sees the uncommitted 3, and the commit keeps them. The last Write commits b 4
        // alone. b's counter is a Lua local that rollbacks do not reset, so b ends with 3,4 and a
        // with 3.
        for (const char* event : {"Open", "Write", "Undo", "Inside", "InsideCommitted", "Write"})
            Scripts().FireEvent(Fnv1a32(event));
        EXPECT_THAT(recorded, ElementsAre("written", "written", "written", "3", "written"));
        server->Stop();
        const std::string folder = server->Dir().Path();
        EXPECT_EQ(Committed(folder, "b"), "3,4");
        EXPECT_EQ(Committed(folder, "a"), "3");
        EXPECT_THAT(log.Text(), Not(HasSubstr("Rolled back")));
    }

    // The file locked by another program past the busy timeout fails the
    // statement that waited, and only that one: the transaction stays open,
    // as SQLite keeps it, and its Commit takes the rest together.
    TEST_F(Modules, ABusyStatementFailsAloneAndItsTransactionStaysOpen)
    {
        // Static, so the captureless Release lambda can reach the second connection.
        static sqlite3* holder = nullptr;
        Start({{"a/server/main.lua",
                "SQL:Execute('CREATE TABLE IF NOT EXISTS a(v)')\n"
                "Events:Subscribe('Sell', function() local t = SQL:Transaction()\n"
                "  for i = 1, 5 do\n"
                "    local ok, e = pcall(SQL.Execute, SQL, 'INSERT INTO a VALUES(' .. i .. ')')\n"
                "    Record(ok and 'inserted ' .. i or e)\n"
                "    if i == 1 then Release() end\n"
                "  end\n"
                "  Record(t:Commit()) end)"}},
              "Database = { BusyTimeout = 1 }");
        lua_register(Scripts().Find("a")->GetState(), "Release", [](lua_State*) {
            // Commits the holder's empty transaction, which frees the lock after the first insert
            // has already failed.
            sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
            return 0;
        });
        const std::string file = (fs::path(server->Dir().Path()) / "server.db").string();
        ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
        // BEGIN IMMEDIATE takes the write lock at once, so the first insert waits out the 1 ms
        // busy timeout and fails. Inserts 2 to 5 then go into the same open transaction, and
        // Commit returns 0, keeping 2,3,4,5.
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        Scripts().FireEvent(Fnv1a32("Sell"));
        // Closed only after the event, since Release uses the connection inside it.
        sqlite3_close(holder);
        EXPECT_THAT(recorded, ElementsAre("Runtime Error: Error when executing SQL: database is locked", "inserted 2",
                                          "inserted 3", "inserted 4", "inserted 5", "0"));
        EXPECT_TRUE(sqlite3_get_autocommit(server->GetServer().GetDatabase()->Handle()));
        EXPECT_THAT(log.Text(), Not(HasSubstr("Rolled back")));
        server->Stop();
        EXPECT_EQ(Committed(server->Dir().Path(), "a"), "2,3,4,5");
    }

    // A rollback the server makes names the other modules whose statements
    // it undid: they were told those succeeded. After one the module did
    // not ask for, its statements fail until it ends that transaction or
    // begins another, and a failed call that began it starts afresh.
    TEST_F(Modules, TheServersRollbackNamesTheModulesWhoseStatementsItUndid)
    {
        // logger and stats write on Shop.Bought inside shop's transaction. shop then inserts
        // again, may raise, and otherwise commits.
        Start({{"logger/server/main.lua",
                "SQL:Execute('CREATE TABLE IF NOT EXISTS log(v)')\n"
                "Events:Subscribe('Shop.Bought', function(args) SQL:Execute('INSERT INTO log VALUES(1)')\n"
                "  SQL:Execute('INSERT INTO log VALUES(2)')\n"
                "  if args.big then SQL:Execute('INSERT INTO log VALUES(randomblob(100000))') end end)"},
               {"shop/server/main.lua",
                "SQL:Execute('CREATE TABLE IF NOT EXISTS sales(v)')\n"
                "Events:Subscribe('Sell', function(args) local t = SQL:Transaction()\n"
                "  SQL:Execute('INSERT INTO sales VALUES(1)') Events:Fire('Shop.Bought', args)\n"
                "  Record(select(2, pcall(SQL.Execute, SQL, 'INSERT INTO sales VALUES(2)')) or 'inserted')\n"
                "  if args.fail then error('no stock') end\n"
                "  local ok, e = pcall(t.Commit, t) Record(ok and 'committed' or e) end)\n"
                "Events:Subscribe('Write', function() SQL:Execute('INSERT INTO sales VALUES(3)') Record('written') end)"},
               {"stats/server/main.lua",
                "SQL:Execute('CREATE TABLE IF NOT EXISTS stats(v)')\n"
                "Events:Subscribe('Shop.Bought', function() SQL:Execute('INSERT INTO stats VALUES(1)') end)"}});
        // Collects the warn lines about rollbacks, with the eight-character '[warn ] ' prefix
        // removed. Matching 'olled back' catches both 'Rolled back' and 'SQLite rolled back'.
        const auto warnings = [&] {
            std::vector<std::string> lines;
            std::istringstream text(log.Text());
            for (std::string line; std::getline(text, line);)
            {
                if (line.rfind("[warn ] ", 0) == 0 && line.find("olled back the database") != std::string::npos)
                    lines.push_back(line.substr(8));
            }
            return lines;
        };
        // With fail set, shop's second insert succeeds and its error ends the call. The server
        // rolls back and names logger's two rows and stats' one.
        Scripts().FireEvent(Fnv1a32("Sell"), {{"fail", true}});
        EXPECT_THAT(recorded, ElementsAre("inserted"));
        EXPECT_THAT(warnings(), ElementsAre("Rolled back the database transaction that module shop left open in a call "
                                            "that failed; it also undid the statements of module logger (2 rows "
                                            "changed) and module stats (1 row changed)"));

        // The disk fills under the logger's statement.
        recorded.clear();
        // Lets the file grow by only two pages, so logger's 100000-byte blob fills the disk and
        // SQLite rolls back the whole transaction. shop's next insert and its commit then both
        // fail with that reason.
        ASSERT_EQ(Run("shop", "SQL:Execute('PRAGMA max_page_count = ' .."
                              " SQL:Query('PRAGMA page_count'):Execute()[1].page_count + 2)"),
                  "");
        Scripts().FireEvent(Fnv1a32("Sell"), {{"big", true}});
        const std::string why = "the transaction this script began was rolled back after module logger's statement "
                                "failed: database or disk is full";
        EXPECT_THAT(recorded,
            ElementsAre("Runtime Error: Error when executing SQL: " + why +
                            "; its statements fail until it ends that transaction or begins another",
                        "Runtime Error: cannot commit: " + why));
        // The stats module's handler runs after the rollback, on its own.
        EXPECT_THAT(warnings(), testing::Contains("SQLite rolled back the database transaction that module shop began, "
                                                  "after module logger's statement failed: database or disk is full; "
                                                  "it also undid the statements of module logger (2 rows changed)"));
        // Its COMMIT told it; it goes on.
        recorded.clear();
        // With the limit raised, Write commits alone and a Sell without the blob commits. sales
        // holds 1,2 from that Sell and 3 from Write, and log holds that Sell's 1,2. stats holds
        // the 1 written after SQLite's rollback and that Sell's 1.
        ASSERT_EQ(Run("shop", "SQL:Execute('PRAGMA max_page_count = 100000')"), "");
        Scripts().FireEvent(Fnv1a32("Write"));
        Scripts().FireEvent(Fnv1a32("Sell"), {{"big", false}});
        EXPECT_THAT(recorded, ElementsAre("written", "inserted", "committed"));
        server->Stop();
        const std::string folder = server->Dir().Path();
        EXPECT_EQ(Committed(folder, "sales"), "1,2,3");
        EXPECT_EQ(Committed(folder, "log"), "1,2");
        EXPECT_EQ(Committed(folder, "stats"), "1,1");
    }

    // A module's open transaction ends as soon as its own unload handlers
    // have run: the next module's handlers would write into it and lose
    // their rows with it.
    TEST_F(Modules, AModulesTransactionEndsRightAfterItsOwnUnloadHandlers)
    {
        // a's open transaction must end right after a's own ModuleUnload handler, before any of
        // b's handlers write.
        const std::map<std::string, std::string> files = {
            {"a/server/main.lua",
             "SQL:Execute('CREATE TABLE IF NOT EXISTS a(v); CREATE TABLE IF NOT EXISTS b(v)')\n"
             "Events:Subscribe('Open', function() t = SQL:Transaction() SQL:Execute('INSERT INTO a VALUES(1)') end)\n"
             "Events:Subscribe('ModuleUnload', function() SQL:Execute('INSERT INTO a VALUES(2)') end)"},
            {"b/server/main.lua",
             "Events:Subscribe('UnloadA', function() Console:Run('unload a') SQL:Execute('INSERT INTO b VALUES(1)') end)\n"
             "Events:Subscribe('ModuleUnload', function() SQL:Execute('INSERT INTO b VALUES(2)') end)"},
        };
        struct Case
        {
            const char* how;
            std::function<void(ScriptManager&)> unload;
            const char* bRows;
            const char* aRows;  // the reloaded a's unload handler writes on its own at the stop
        };
        // In the first case, Console:Run unloads a, whose unload row goes into its transaction and
        // is rolled back; b then commits 1, and at Stop b's unload commits 2. With reloadall, a's
        // rows are rolled back, b's unload commits 2, and at Stop each reloaded module's unload
        // writes 2 with no transaction open. unloadall and stop leave only b's 2.
        const Case cases[] = {
            {"unload from another module's handler", [](ScriptManager& s) { s.FireEvent(Fnv1a32("UnloadA")); }, "1,2",
             ""},
            {"reloadall", [](ScriptManager& s) { s.ReloadAll(); }, "2,2", "2"},
            {"unloadall", [](ScriptManager& s) { s.UnloadAll(); }, "2", ""},
            {"stop", [](ScriptManager&) {}, "2", ""},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.how);
            Start(files, "Server.IKnowWhatImDoing = true");
            Scripts().FireEvent(Fnv1a32("Open"));
            c.unload(Scripts());
            server->Stop();
            const std::string folder = server->Dir().Path();
            EXPECT_EQ(Committed(folder, "b"), c.bRows);
            EXPECT_EQ(Committed(folder, "a"), c.aRows);
            EXPECT_THAT(log.Text(), HasSubstr("[warn ] Rolled back the database transaction that module a left open\n"));
        }
    }

    // Set at load for speed, with the module's tables and handlers after.
    TEST_F(Modules, APragmaThatRisksTheFileIsLeftOutWithAWarning)
    {
        Start({{"m/server/main.lua",
                "SQL:Execute('PRAGMA synchronous = OFF')\n"
                "SQL:Execute('PRAGMA journal_mode = MEMORY')\n"
                "SQL:Execute('PRAGMA synchronous = OFF; CREATE TABLE IF NOT EXISTS t(v)')\n"
                "Events:Subscribe('W', function() SQL:Execute('INSERT INTO t VALUES(1)') Record('written') end)"}});
        Scripts().FireEvent(Fnv1a32("W"));
        EXPECT_THAT(recorded, ElementsAre("written"));
        // Read back, synchronous is not OFF and journal_mode is not memory, and no error line was
        // logged.
        EXPECT_EQ(Run("m", "local q = function(p) return SQL:Query('PRAGMA ' .. p):Execute()[1][p] end\n"
                           "return q('synchronous'), q('journal_mode')"),
                  "2, delete");
        const std::string text = log.Text();
        EXPECT_THAT(text, Not(HasSubstr("[error]")));
        const std::string warning =
            "[warn ] Did not run module m's PRAGMA synchronous = OFF: it can leave server.db corrupt after a crash\n";
        ASSERT_THAT(text, HasSubstr(warning));
        EXPECT_EQ(text.find(warning), text.rfind(warning));
        EXPECT_THAT(text, HasSubstr("[warn ] Did not run module m's PRAGMA journal_mode = MEMORY: it can leave "
                                    "server.db corrupt after a crash\n"));
    }

    // One module's TEMP table would take another's writes to the table of
    // that name in server.db, and lose them at the next start.
    TEST_F(Modules, ATempTableMayNotHideAnotherModulesTable)
    {
        Start({{"a/server/main.lua", "x = 1"},
               {"b/server/main.lua",
                "Events:Subscribe('Join', function() SQL:Execute('INSERT INTO players VALUES(1)') end)"}});
        // b owns the table players in server.db. a's TEMP table of that name is refused with the
        // reason, so b's Join row still lands in server.db.
        ASSERT_EQ(Run("b", "SQL:Execute('CREATE TABLE players(v)')"), "");
        ASSERT_TRUE(Scripts().Find("a"));
        ASSERT_EQ(Run("a", "Record(select(2, pcall(SQL.Execute, SQL, 'CREATE TEMP TABLE players(v)')) or 'created')"),
                  "");
        Scripts().FireEvent(Fnv1a32("Join"));
        EXPECT_THAT(recorded, ElementsAre("Runtime Error: Error when executing SQL: cannot create TEMP table players: "
                                          "server.db has a table of that name, which it would hide from every module"));
        server->Stop();
        EXPECT_EQ(Committed(server->Dir().Path(), "players"), "1");
    }

    TEST_F(Modules, ErrorLimitUnloadsTheModule)
    {
        // Four errors and a Tick leave the module loaded. The fifth error brings the count to 5,
        // the limit, and the next Tick unloads it. The long ErrorDecrementTime stops any decay in
        // between.
        Start({{"m/server/main.lua", "Events:Subscribe('E', function() error('again') end)"}},
              "Module = { MaxErrorCount = 5, ErrorDecrementTime = 60000 }");
        for (int i = 0; i < 4; ++i)
            Scripts().FireEvent(Fnv1a32("E"));
        server->GetServer().Tick();
        ASSERT_TRUE(Scripts().Find("m"));
        Scripts().FireEvent(Fnv1a32("E"));
        EXPECT_EQ(Scripts().Find("m")->GetErrorCount(), 5u);
        server->GetServer().Tick();
        EXPECT_FALSE(Scripts().Find("m"));
        EXPECT_THAT(log.Text(), HasSubstr("[error] Unloading module m due to excessive error count\n"));
    }

    TEST_F(Modules, ErrorCountDecays)
    {
        Start({{"m/server/main.lua", "x = 1"}}, "Module = { ErrorDecrementTime = 500 }");
        auto module = Scripts().Find("m");
        // The last error lies far in the past, yet each Tick lowers the count by one only: 3, 2,
        // 1, and then it stays at 0.
        module->SetErrorCount(3);
        module->SetLastErrorTime(vesk::Timer::Now() - 5000000);
        for (uint32_t expected : {2u, 1u, 0u, 0u})
        {
            Scripts().Tick();
            EXPECT_EQ(module->GetErrorCount(), expected);
        }
        // A recent error holds the count.
        module->SetErrorCount(3);
        // CountError raises the count to 4 and marks a recent error, so the Tick leaves the count
        // as it is.
        module->CountError();
        Scripts().Tick();
        EXPECT_EQ(module->GetErrorCount(), 4u);
    }

    TEST_F(Modules, ZeroErrorLimitUnloadsAtTheFirstTick)
    {
        // A count of 0 already meets a limit of 0.
        Start({{"m/server/main.lua", "x = 1"}}, "Module = { MaxErrorCount = 0 }");
        Scripts().Tick();
        EXPECT_FALSE(Scripts().Find("m"));
    }

    // The module commands of the console.
    TEST_F(Modules, ModuleCommands)
    {
        Start({{"alpha/server/main.lua", "x = 1"}, {"mod x/server/main.lua", "y = 2"}});
        auto& console = *server->GetServer().GetConsole();
        // Returns only the log text this command added, cut from the log's length before it ran.
        const auto logged = [&](const std::string& line) {
            const size_t before = log.Text().size();
            console.Execute(line);
            return log.Text().substr(before);
        };

        // listmodules logs the count and one name per line. unload matches any case and logs
        // nothing for a module already gone. load tolerates extra spaces and logs nothing when the
        // module is already loaded, and reload logs the unload and then the load.
        EXPECT_EQ(logged("listmodules"), "[info ] Loaded modules (2):\n[info ] alpha\n[info ] mod x\n");
        EXPECT_EQ(logged("unload ALPHA"), "[info ] Module alpha unloaded successfully\n");
        EXPECT_EQ(logged("unload alpha"), "");
        EXPECT_THAT(logged("load  ALPHA"), HasSubstr("[info ] Module alpha loaded successfully\n"));
        EXPECT_EQ(logged("load ALPHA"), "");
        EXPECT_THAT(logged("reload alpha"), HasSubstr("[info ] Module alpha unloaded successfully\n[info ] Loading "
                                                      "module alpha\n"));
        // lua takes the rest of the line as code and strips surrounding quotes, so x goes from 1
        // to 2 to 20. A module name containing a space is quoted.
        EXPECT_EQ(logged("lua alpha x = x + 1"), "[info ] Running x = x + 1 in alpha.\n");
        EXPECT_EQ(logged("lua alpha \"x = x * 10\""), "[info ] Running x = x * 10 in alpha.\n");
        EXPECT_EQ(Run("alpha", "return x"), "20");
        EXPECT_EQ(logged("lua \"mod x\" y = y + 1"), "[info ] Running y = y + 1 in mod x.\n");
        EXPECT_EQ(Run("mod x", "return y"), "3");
        // An unknown module, a syntax error and a runtime error each log their own error line.
        EXPECT_EQ(logged("lua nobody x = 1"), "[error] No module by the name \"nobody\" available.\n");
        EXPECT_THAT(logged("lua alpha x ="), HasSubstr("[error] Failed to load Lua in module alpha: \n"));
        EXPECT_THAT(logged("lua alpha error('no')"), HasSubstr("[error] Failed to run string in module alpha: \n"));

        // Each command without enough words logs its usage as an error.
        for (const auto& [line, usage] : std::vector<std::pair<std::string, std::string>>{
                 {"load", "load modulename: Loads a given module"},
                 {"unload", "unload modulename: Unloads a given module"},
                 {"reload", "reload modulename: Reloads a given module"},
                 {"lua alpha", "lua modulename luastring: Runs the given string in the given module"},
             })
            EXPECT_EQ(logged(line), "[error] " + usage + "\n") << line;

        // unloadall goes in module order, and loadall brings both modules back.
        EXPECT_EQ(logged("unloadall"), "[info ] Module alpha unloaded successfully\n[info ] Module mod x unloaded "
                                       "successfully\n");
        EXPECT_EQ(logged("listmodules"), "[info ] There are currently no loaded modules.\n");
        EXPECT_THAT(logged("loadall"), HasSubstr("Module mod x loaded successfully"));
        EXPECT_THAT(Names(), ElementsAre("alpha", "mod x"));
    }

    // A line that no built-in takes reaches every module's Console
    // subscriptions as a table of its words.
    TEST_F(Modules, ConsoleEvents)
    {
        const char* const subscribe =
            "Console:Subscribe('greet', function(args) local words = {} "
            "for i, word in ipairs(args) do words[i] = '<' .. word .. '>' end "
            "Record(module_name .. ' ' .. args.command .. ' [' .. args.text .. '] ' .. table.concat(words)) end) "
            "Console:Subscribe('Exit', function(args) Record(args.command) end)";
        // b is written first, but a's handler runs first, because handlers follow the module
        // order.
        Start({{"b/server/main.lua", subscribe}, {"a/server/main.lua", subscribe}});
        auto& console = *server->GetServer().GetConsole();
        // args.text is everything after the command, with leading spaces kept. The words drop the
        // quotes but keep the spaces inside them, and a trailing carriage return is removed. A
        // bare command gives empty text and no words, Exit reaches the modules while the server
        // keeps running, and a line nobody subscribes to records nothing.
        console.Execute("greet  a \"b   c\" d");
        console.Execute("greet x\r");
        console.Execute("greet");
        console.Execute("Exit");
        console.Execute("nobody listens");
        EXPECT_THAT(recorded, ElementsAre("a greet [ a \"b   c\" d] <a><b c><d>", "b greet [ a \"b   c\" d] <a><b c><d>",
                                          "a greet [x] <x>", "b greet [x] <x>", "a greet [] ", "b greet [] ", "Exit",
                                          "Exit"));
        EXPECT_TRUE(server->GetServer().running);
    }

    // A module loaded while players are connected reaches them at once, even
    // without client scripts; the clients learn of a reload's end.
    TEST_F(Modules, LoadWhilePlayersAreConnected)
    {
        using vesk::tools::ReceivedMessage;
        // A client joins, and the player count reaches one before any module changes.
        Start({{"a/server/main.lua", "x = 1"}, {"b/server/main.lua", "y = 1"}});
        auto client = server->Connect();
        vesk::tools::SendRequestJoin(*client, vesk::tools::MakeJoinRequest("Alice", 76561197960287930ull));
        ASSERT_TRUE(server->TickUntil([&] { return server->GetServer().GetPlayerManager()->GetPlayerCount() == 1; }));

        // Unloading b sends neither message. Loading b and reloading a each send a file list with
        // a count of 0, followed by a single ready message.
        Scripts().Unload("b");
        Scripts().Load("b");
        Scripts().Reload("a");
        std::vector<std::string> seen;
        ASSERT_TRUE(server->TickUntil([&] {
            while (auto m = client->Receive(std::chrono::milliseconds(1)))
            {
                if (m->IsRpc(vesk::rpcs::ClientScriptFilesRpc))
                {
                    auto stream = m->Arguments();
                    vesk::packets::FieldReader reader(*stream);
                    const std::string name = reader.ReadText();
                    // Starts at 99, so a count that fails to read does not pass as 0.
                    uint32_t count = 99;
                    stream->Read(count);
                    seen.push_back(name + " " + std::to_string(count));
                }
                else if (m->IsRpc(vesk::rpcs::ModulesReadyRpc))
                    seen.push_back("ready");
            }
            // Stops once a ready other than the join's own has arrived: the last message is ready
            // and there is more than one message.
            return !seen.empty() && seen.back() == "ready" && seen.size() > 1;
        }));
        // The joining player's own ready call comes first; no module had
        // client scripts to send then.
        EXPECT_THAT(seen, ElementsAre("ready", "b 0", "a 0", "ready"));
    }

    // Modules in a ring, each firing the next one's event from its handler:
    // the nesting ends with an error instead of the process stack.
    TEST_F(Modules, NestedFiresEnd)
    {
        // Each of the 40 modules fires the next one's event from its handler, so a fire goes
        // around the ring until the depth limit stops it.
        constexpr int ring = 40;
        std::map<std::string, std::string> files;
        for (int i = 0; i < ring; ++i)
        {
            files["m" + std::to_string(i) + "/server/main.lua"] =
                "Events:Subscribe('E" + std::to_string(i) + "', function() FireEvent('E" +
                std::to_string((i + 1) % ring) + "') end)";
        }
        Start(files);
        // Without a limit of the server's own, 40 modules crash the process.
        static ScriptManager* scripts = nullptr;
        // Set for the registered lambda, which cannot capture.
        scripts = &Scripts();
        for (const auto& [name, module] : Scripts().GetModules())
        {
            lua_register(module->GetState(), "FireEvent", [](lua_State* L) {
                scripts->FireEvent(Fnv1a32(luaL_checkstring(L, 1)));
                return 0;
            });
        }
        // From E0 the error comes in m24, and from E39 it comes in m23. That is the same number of
        // events deep, so the depth count went back after the first chain unwound.
        Scripts().FireEvent(Fnv1a32("E0"));
        EXPECT_THAT(log.Text(), HasSubstr("[error] Uncaught exception in module m24 when running event E24: "
                                          "Exceeded maximum event nesting depth\n"));
        // The nesting count went back to 0: again 64 levels.
        Scripts().FireEvent(Fnv1a32("E39"));
        EXPECT_THAT(log.Text(), HasSubstr("[error] Uncaught exception in module m23 when running event E23: "
                                          "Exceeded maximum event nesting depth\n"));
    }

    // Events:Fire from a script: a copy of the value in every subscribed
    // module, the caller's own included.
    TEST_F(Modules, ScriptFire)
    {
        // Each handler records what it got, changes it, and returns false only in b.
        const char* const handler =
            "Events:Subscribe('Custom', function(args) Record(module_name .. ' ' .. tostring(args and args.t.x)) "
            "if args then args.t.x = 'changed' end return module_name ~= 'b' end)";
        Start({{"a/server/main.lua", handler}, {"b/server/main.lua", handler}, {"c/server/main.lua", "x = 1"}});
        // Fire returns false because b's handler did, and a's own t.t.x is still 'v', since every
        // handler, the caller's module included, got a copy. Without arguments handlers get nil.
        // 'custom' returns true, which b's handler would have made false, so event names match
        // with case.
        EXPECT_EQ(Run("a", "local t = {t = {x = 'v'}} return Events:Fire('Custom', t), t.t.x"), "false, v");
        EXPECT_THAT(recorded, ElementsAre("a v", "b v"));
        recorded.clear();
        EXPECT_EQ(Run("c", "return Events:Fire('Custom')"), "false");
        EXPECT_THAT(recorded, ElementsAre("a nil", "b nil"));
        EXPECT_EQ(Run("c", "return Events:Fire('custom', {}), Events:Fire('Nobody', {})"), "true, true");
        recorded.clear();

        // Refused copies reach the caller, and nothing ran.
        EXPECT_EQ(Run("c", "local t = {} local n = t for i = 1, 9 do n.t = {} n = n.t end "
                           "return Events:Fire('Custom', t)"),
                  "error: Runtime Error: Failed to marshal table: Exceeded maximum recursion depth");
        // Shared sub-tables that repeat at every level: 20^7 entries.
        EXPECT_EQ(Run("c", "local level = {x = 1} for i = 1, 7 do local n = {} for j = 1, 20 do n[j] = level end "
                           "level = n end return Events:Fire('Custom', {t = level})"),
                  "error: Runtime Error: Failed to marshal table: Exceeded maximum number of entries");
        // What the copy would cost: 9 references to one 8 MiB string.
        EXPECT_EQ(Run("c", "local s = string.rep('x', 8 * 2^20) local t = {} for i = 1, 9 do t[i] = s end "
                           "return Events:Fire('Custom', {t = t})"),
                  "error: Runtime Error: Failed to marshal value: Exceeded maximum size");
        // The error of the copy itself, as Copy raises it.
        EXPECT_EQ(Run("c", "return Events:Fire('Custom', {t = {[true] = 1}})"),
                  "error: Exception: Unable to cast variable to string; are you sure all variables exist and that "
                  "they are of the right type?");
        // Each refused copy raises in the firing module before any handler runs, so recorded stays
        // empty.
        EXPECT_THAT(recorded, ElementsAre());
        // Functions and coroutines arrive as nil.
        EXPECT_EQ(Run("c", "return Events:Fire('Custom', {t = {x = print}})"), "false");
        EXPECT_THAT(recorded, ElementsAre("a nil", "b nil"));
    }

    // A receiver whose finalisers fire an event back into the sender while
    // the sender's table is copied into it; the sender's handler empties and
    // refills the table, which a walk of it could not go on from. Each
    // receiver gets the table as it was fired, and afterwards the modules
    // unload for real: their states close and the sender's open transaction
    // is rolled back.
    TEST_F(Modules, FinaliserThatChangesTheFiredTableWhileItIsCopied)
    {
        // ea's fired table has 3000 keys. Its Back handler, active only while firing is set,
        // empties the table and adds 5000 new keys, changing it while it is being copied.
        Start({
            {"ea/server/main.lua",
             "SQL:Execute('CREATE TABLE IF NOT EXISTS t(v)') "
             "fired = {} for i = 1, 3000 do fired['k' .. i] = i end "
             "Events:Subscribe('Back', function() if not firing then return end backs = (backs or 0) + 1 "
             "  for k in pairs(fired) do fired[k] = nil end "
             "  for i = 1, 5000 do fired[backs .. '_' .. i] = i end end)"},
            // Each collection finalises what the one before made: with a
            // short pause and a large step the collector runs several rounds
            // within the copy's allocations.
            {"eb/server/main.lua",
             "armed = false "
             "local function arm() setmetatable({}, {__gc = function() arm() if armed then Events:Fire('Back') end "
             "end}) end "
             "function Arm() armed = true collectgarbage('setpause', 1) collectgarbage('setstepmul', 10000) "
             "  for i = 1, 20 do arm() end end "
             "Events:Subscribe('Copy', function(args) got = args end)"},
            {"ec/server/main.lua", "Events:Subscribe('Copy', function(args) got = args end)"},
        });
        // Arm sets a tiny pause and a huge step multiplier and starts chains of finalisers that
        // fire Back, so collections in eb during the copy call back into ea.
        ASSERT_EQ(Run("eb", "Arm()"), "");
        // Fire returns true, and backs shows Back ran during the copy. Both receivers still got
        // the 3000 original keys, k1 included, and none of the refilled ones.
        EXPECT_EQ(Run("ea", "SQL:Execute('BEGIN') SQL:Execute('INSERT INTO t VALUES (1)') "
                            "firing = true local result = Events:Fire('Copy', fired) firing = false "
                            "return result, backs ~= nil"),
                  "true, true");
        // Disarms the finalisers and restores the collector, so later snippets in eb do not fire
        // Back.
        ASSERT_EQ(Run("eb", "armed = false collectgarbage('setpause', 200) collectgarbage('setstepmul', 200)"), "");
        const char* const count = "local n = 0 for k in pairs(got) do n = n + 1 end return n, got.k1, got.n1";
        EXPECT_EQ(Run("eb", count), "3000, 1, nil");
        EXPECT_EQ(Run("ec", count), "3000, 1, nil");

        // Weak pointers observe the modules without keeping them. Both expire once unloaded, so
        // their states closed and ea's transaction was rolled back, and ec still receives later
        // fires.
        const std::weak_ptr<Module> sender = Scripts().Find("ea");
        const std::weak_ptr<Module> receiver = Scripts().Find("eb");
        ASSERT_TRUE(Scripts().Unload("ea"));
        ASSERT_TRUE(Scripts().Unload("eb"));
        EXPECT_TRUE(sender.expired());
        EXPECT_TRUE(receiver.expired());
        EXPECT_THAT(log.Text(), HasSubstr("[warn ] Rolled back the database transaction that module ea left open\n"));
        EXPECT_TRUE(sqlite3_get_autocommit(server->GetServer().GetDatabase()->Handle()));
        EXPECT_EQ(Run("ec", "return Events:Fire('Copy', {1, 2}), #got"), "true, 2");
    }

    // A receiver whose finaliser raises while the sender's table is built in
    // it misses that event alone: its error is reported and counted as a
    // handler's, the sender's Fire returns, and the modules after it get the
    // event. The finaliser raises once, armed by an event just before: a
    // full collection there leaves the finalisers of the next cycle pending
    // and, with a pause of 1 %, the next allocation (the copy's first) runs
    // that cycle and them.
    TEST_F(Modules, ReceiverWhoseCopyFailsMissesOnlyItsOwnDelivery)
    {
        // Each receiver records how many keys it got.
        const char* const count =
            "Events:Subscribe('Copy', function(args) local n = 0 for k in pairs(args) do n = n + 1 end "
            "Record(module_name .. ' ' .. n) end)";
        Start({
            {"fa/server/main.lua", count},
            {"fb/server/main.lua",
             std::string("raising = false "
                         "local function arm() setmetatable({}, {__gc = function() arm() "
                         "  if raising then raising = false error('finaliser raised') end end}) end "
                         "Events:Subscribe('Arm', function() collectgarbage('setpause', 1) "
                         "  collectgarbage('setstepmul', 10000) for i = 1, 20 do arm() end collectgarbage() "
                         "  raising = true end) ") +
                 count},
            {"fc/server/main.lua", count},
            {"sender/server/main.lua", "fired = {} for i = 1, 3000 do fired['k' .. i] = i end"},
        });
        // fb's error count before the fire, so exactly one more error can be checked.
        const uint32_t errors = Scripts().Find("fb")->GetErrorCount();
        // The Arm event leaves finalisers pending with raising set, so fb's copy fails once. fa
        // and fc still get all 3000 keys, and Fire returns true.
        EXPECT_EQ(Run("sender", "Events:Fire('Arm') return Events:Fire('Copy', fired)"), "true");
        EXPECT_THAT(recorded, ElementsAre("fa 3000", "fc 3000"));
        EXPECT_THAT(log.Text(), HasSubstr("[error] Lua error in module fb when running event Copy: \n"
                                          "[error]   Failed to copy the event's arguments: "));
        EXPECT_THAT(log.Text(), HasSubstr("finaliser raised"));
        EXPECT_EQ(Scripts().Find("fb")->GetErrorCount(), errors + 1);

        // Only that delivery failed: the next one arrives.
        ASSERT_EQ(Run("fb", "raising = false collectgarbage('setpause', 200) collectgarbage('setstepmul', 200)"), "");
        recorded.clear();
        // With the finaliser disarmed and the collector restored, fb receives again.
        EXPECT_EQ(Run("sender", "return Events:Fire('Copy', fired)"), "true");
        EXPECT_THAT(recorded, ElementsAre("fa 3000", "fb 3000", "fc 3000"));
    }

    // Entities cross between modules as handles of the same object; a handle
    // whose object is gone is refused.
    TEST_F(Modules, EntityHandlesCrossModules)
    {
        // a relays the joining player and keeps the handle; b sees a Player handle that is not
        // nil.
        Start({
            {"a/server/main.lua", "Events:Subscribe('PlayerJoin', function(args) "
                                  "Events:Fire('Relay', {p = args.player, w = DefaultWorld or nil}) "
                                  "kept = args.player end)"},
            {"b/server/main.lua", "Events:Subscribe('Relay', function(args) "
                                  "Record(args.p.__type .. ' ' .. tostring(args.p == nil)) end)"},
        });
        auto client = server->Connect();
        vesk::tools::SendRequestJoin(*client, vesk::tools::MakeJoinRequest("Alice", 76561197960287930ull));
        ASSERT_TRUE(server->TickUntil([&] { return !recorded.empty(); }));
        EXPECT_THAT(recorded, ElementsAre("Player false"));

        // Copy refuses an unsubscribed event handle and copies a live one as nil. After the player
        // leaves, the kept handle is refused too.
        EXPECT_EQ(Run("a", "local e = Events:Subscribe('x', print) Events:Unsubscribe(e) return Copy({e})"),
                  "error: Runtime Error: Attempted to marshal null userdata - check object existence!");
        EXPECT_EQ(Run("a", "return Copy(Events:Subscribe('x', print))"), "nil");
        client->Disconnect();
        ASSERT_TRUE(server->TickUntil([&] { return server->GetServer().GetPlayerManager()->GetPlayerCount() == 0; }));
        EXPECT_EQ(Run("a", "return Events:Fire('Relay', {p = kept})"),
                  "error: Runtime Error: Attempted to marshal null userdata - check object existence!");
    }
}

namespace
{
    using vesk::tools::ReceivedMessage;

    // Writes the module name as text, then whatever rest appends, and sends the RPC with network
    // id 0. Returns whether sending succeeded.
    bool SendModuleRpc(vesk::tools::RpcClient& client, uint32_t rpcId, const std::string& module,
        const std::function<void(RakNet::BitStream&)>& rest = nullptr)
    {
        RakNet::BitStream arguments;
        vesk::packets::WriteText(arguments, module);
        if (rest)
            rest(arguments);
        return client.SendRpc(rpcId, RakNet::NetworkID(0), &arguments);
    }

    // [text module][u32 message id][table {x = 5}]
    void PingWithX(RakNet::BitStream& arguments)
    {
        // The message id is the Fnv1a32 hash of 'ping', the name the scripts subscribe to. The
        // bytes after it encode the table {x = 5}, with the key written by WriteText and the value
        // as a double.
        arguments.Write(vesk::util::Fnv1a32("ping"));
        arguments.Write(uint8_t(8));
        arguments.AlignWriteToByteBoundary();
        arguments.Write(uint32_t(1));
        arguments.Write(uint8_t(2));
        vesk::packets::WriteText(arguments, "x");
        arguments.Write(uint8_t(0));
        arguments.Write(5.0);
    }

    // Records the message's x with the sender's type, and records each module loaded on the client
    // side with the reporting player's type.
    const char* const networkRecorder = "Network:Subscribe('ping', function(value, player) "
                                        "Record(module_name .. ' ' .. tostring(value.x) .. ' ' .. player.__type) end) "
                                        "Events:Subscribe('ClientModuleLoad', function(args) "
                                        "Record(module_name .. ' loaded by ' .. args.player.__type) end)";

    TEST_F(Modules, ClientMessagesReachOnlyTheNamedModule)
    {
        Start({{"a/server/main.lua", networkRecorder}, {"b/server/main.lua", networkRecorder}});
        auto client = server->Join("Alice", 76561197960287930ull);

        // A module that is not loaded: nothing; the module name ignores case.
        ASSERT_TRUE(SendModuleRpc(*client, vesk::rpcs::ClientNetworkEventRpc, "c", &PingWithX));
        ASSERT_TRUE(SendModuleRpc(*client, vesk::rpcs::ClientNetworkEventRpc, "B", &PingWithX));
        ASSERT_TRUE(server->TickUntil([&] { return !recorded.empty(); }));
        ASSERT_TRUE(SendModuleRpc(*client, vesk::rpcs::ClientModuleLoadedRpc, "a"));
        ASSERT_TRUE(server->TickUntil([&] { return recorded.size() >= 2; }));
        // Exactly two records, in this order: a got no ping, and b got no loaded event.
        EXPECT_THAT(recorded, ElementsAre("b 5 Player", "a loaded by Player"));
    }

    TEST_F(Modules, PlayerChatHandlersDecideTheRelay)
    {
        Start({{"a/server/main.lua", "Events:Subscribe('PlayerChat', function(args) "
                                     "Record(args.text) return args.text ~= 'secret' end)"}});
        auto client = server->Join("Alice", 76561197960287930ull);
        // Both lines reach a's handler; 'secret' returns false there and is not relayed.
        for (const char* line : {"secret", "hello"})
        {
            RakNet::BitStream arguments;
            vesk::packets::WriteText(arguments, line);
            ASSERT_TRUE(client->SendRpc(vesk::rpcs::ChatRpc, RakNet::NetworkID(0), &arguments));
        }
        // Only the allowed line comes back, to its own sender too.
        const auto relayed = server->Await(*client, [](const ReceivedMessage& m) { return m.IsRpc(vesk::rpcs::ChatRpc); });
        ASSERT_TRUE(relayed.has_value());
        // The first chat message back ends in 'o', so it is 'hello', and 'secret' appears nowhere
        // in the log.
        EXPECT_EQ(vesk::test::ArgumentBytes(*relayed).back(), 'o');
        EXPECT_THAT(recorded, ElementsAre("secret", "hello"));
        EXPECT_THAT(log.Text(), HasSubstr("[chat]: <Alice>: hello"));
        EXPECT_THAT(log.Text(), Not(HasSubstr("secret")));
    }
}
