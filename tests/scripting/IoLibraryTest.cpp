/*
 * Checks that the Lua io library a module sees is confined to its own folder, and that it respects
 * per-module and process-wide descriptor bounds. Each test drives a LuaHarness: the harness writes
 * files into the module folder or the base folder, runs Lua snippets and returns their results as
 * text. ExpectLua compares each snippet with the text it must yield. The fixture lays out one
 * module folder beside a sibling module and a file in the base folder. Rebuild closes the Lua
 * state and builds a new one, so tests that need a state's end call it between snippets.
 */
#include "support/FifoPeer.h"
#include "support/LogCapture.h"
#include "support/LuaHarness.h"
#include "support/ServerProcess.h"

#include "scripting/DescriptorBudget.h"
#include "scripting/Module.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <boost/filesystem/operations.hpp>

#include <atomic>
#include <thread>

#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using vesk::test::ExpectLua;
using vesk::test::LuaHarness;

namespace
{
    // Refusals from io.open and io.lines are raised as Lua errors at the snippet's line, while
    // listings and createdir surface as a runtime error with a different text.
    const std::string leaveOpen = "error: snippet:1: io.open is not permitted to leave module path";
    const std::string leaveLines = "error: snippet:1: io.lines not permitted to leave module path";
    const std::string leaveList = "error: Runtime Error: path not permitted to leave module path";

    // Concatenates text times times, giving an empty string when times is zero or negative.
    // Repeat(", 1", 18) gives 18 copies, so io.lines in the Lines test gets 19 arguments.
    std::string Repeat(const std::string& text, int times)
    {
        std::string result;
        for (int i = 0; i < times; ++i)
            result += text;
        return result;
    }

    // Each test gets a fresh harness and layout, so files made by one test never reach another.
    class IoLibrary : public ::testing::Test
    {
    protected:
        IoLibrary()
        {
            // notes.txt has two lines so line, character and whole-file reads give distinct
            // results; the two empty Lua files exist only to make the server and server/lib
            // folders.
            harness.WriteModuleFile("notes.txt", "one\ntwo\n");
            harness.WriteModuleFile("server/main.lua", "");
            harness.WriteModuleFile("server/lib/x.lua", "");
            // secret.txt sits in the base folder outside every module, and scripts/other acts as a
            // sibling module reached by "../other" from the module folder.
            harness.WriteBaseFile("secret.txt", "outside");
            harness.WriteBaseFile("scripts/other/x.txt", "other module");
        }

        // Absolute path inside the module folder, for C++ filesystem calls that set up links and
        // check results.
        std::string InModule(const std::string& relative) { return harness.ModulePath() + "/" + relative; }

        LuaHarness harness;
    };

    TEST_F(IoLibrary, OpenReadsAndWritesInsideTheModule)
    {
        // Missing files and directories give Lua's nil, message, errno triple rather than an
        // error, while a bad mode raises. 'a+' writes at the end, and seek('set') rewinds so the
        // read sees "new" plus "er".
        ExpectLua(harness, {
            {"local f = io.open('notes.txt') local t = f:read('*a') f:close() return t", "one\ntwo\n"},
            {"local f = io.open('made.txt', 'w') f:write('new') f:close() return io.type(f)", "closed file"},
            {"local f = io.open('made.txt', 'a+') f:write('er') f:seek('set') local t = f:read('*a') f:close() "
             "return t",
             "newer"},
            {"return io.open('missing.txt')", "nil, missing.txt: No such file or directory, 2"},
            {"return io.open('missing.txt', 'r+b')", "nil, missing.txt: No such file or directory, 2"},
            {"return io.open('server', 'w')", "nil, server: Is a directory, 21"},
            {"return io.open('notes.txt', 'rw')", "error: invalid mode 'rw' (should match '[rwa]%+?b?')"},
            {"return io.open('notes.txt', '')", "error: invalid mode '' (should match '[rwa]%+?b?')"},
            {"return io.open('notes.txt', 'rb+')", "error: invalid mode 'rb+' (should match '[rwa]%+?b?')"},
            // A name is always taken inside the module folder.
            {"local f = io.open('/notes.txt') local t = f:read('*l') f:close() return t", "one"},
        });
        // The module folder is scripts/m under the base folder, so this reads the file the
        // snippets wrote.
        EXPECT_EQ(harness.GetServer().Dir().ReadFile("scripts/m/made.txt"), "newer");
    }

    TEST_F(IoLibrary, OpenRefusesEveryWayOut)
    {
        // Three links: one to a file outside, one to the sibling module's folder, and one whose
        // target stays inside; only the last may open.
        fs::create_symlink(harness.BasePath() + "/secret.txt", InModule("link.txt"));
        fs::create_symlink(harness.BasePath() + "/scripts/other", InModule("otherlink"));
        fs::create_symlink(InModule("notes.txt"), InModule("inside.txt"));
        ExpectLua(harness, {
            {"return io.open('../other/x.txt')", leaveOpen},
            // Refused before the existence test: no probing outside.
            {"return io.open('../other/missing.txt')", leaveOpen},
            {"return io.open('../../secret.txt')", leaveOpen},
            {"return io.open('server/../../../secret.txt')", leaveOpen},
            {"return io.open('link.txt')", leaveOpen},
            {"return io.open('link.txt', 'w')", leaveOpen},
            {"return io.open('otherlink/x.txt')", leaveOpen},
            {"return io.open('..')", leaveOpen},
            {"local f = io.open('inside.txt') local t = f:read('*l') f:close() return t", "one"},
        });
        // Even the refused 'w' open on link.txt must leave the outside file untouched.
        EXPECT_EQ(harness.GetServer().Dir().ReadFile("secret.txt"), "outside");
    }

    // Another process swaps a folder of the module for a link out while the
    // module opens a file through it: each open reads the folder's own file,
    // finds nothing or is refused, never the file outside. (A test of the
    // path followed by an open by name read it hundreds of times a second.)
    TEST_F(IoLibrary, SwappingAFolderForALinkNeverLeadsOut)
    {
        harness.WriteModuleFile("data/x.txt", "inside");
        harness.WriteBaseFile("scripts/other/data/x.txt", "secret");
        // The relative target is resolved from the module folder, so "link" points at the sibling
        // module's data folder.
        fs::create_symlink("../other/data", InModule("link"));
        std::atomic<bool> stop{false};
        // Each cycle moves the real folder aside, puts the link in its place, then restores both,
        // so "data" is at times missing, at times the link and at times the real folder.
        std::thread swapper([&] {
            const std::string data = InModule("data"), held = InModule("held"), link = InModule("link");
            while (!stop)
            {
                ::rename(data.c_str(), held.c_str());
                ::rename(link.c_str(), data.c_str());
                ::rename(data.c_str(), link.c_str());
                ::rename(held.c_str(), data.c_str());
            }
        });
        // pcall keeps refused opens from ending the loop. seen counts reads that reached the
        // outside file, and read > 0 shows that some opens still got through.
        const std::string result =
            harness.Run("local seen, read = 0, 0 for i = 1, 20000 do "
                        "local ok, f = pcall(io.open, 'data/x.txt') "
                        "if ok and f then local t = f:read('*a') f:close() read = read + 1 "
                        "if t == 'secret' then seen = seen + 1 end end end "
                        "return seen, read > 0");
        // Set before join; otherwise the swapper loops forever and join never returns.
        stop = true;
        swapper.join();
        EXPECT_EQ(result, "0, true");
    }

    TEST_F(IoLibrary, WritingIntoAMissingFolderIsRefusedAndLogged)
    {
        vesk::test::LogCapture log;
        // The missing parent folder makes the name impossible to resolve, so the open is refused
        // as leaving the path, not created.
        EXPECT_EQ(harness.Run("return io.open('data/x.txt', 'w')"), leaveOpen);
        EXPECT_NE(log.Text().find("[error] Failed to make canonical path: "), std::string::npos) << log.Text();
        // No folder may be made as a side effect of the refused write.
        EXPECT_FALSE(fs::exists(InModule("data")));
    }

    // A fifo opened to read waits for a writer (to write, for a reader): the
    // server's thread would stop.
    TEST_F(IoLibrary, OnlyRegularFilesOpen)
    {
        harness.WriteModuleFile("server/packages/util.lua", "return 1");
        // Both the plain fifo and the one placed where require looks for packages must be refused
        // before anything opens them.
        const vesk::test::FifoPeer peer({InModule("pipe"), InModule("server/packages/piped.lua")});
        fs::create_symlink("pipe", InModule("pipelink"));
        // A directory is not refused up front by io.open: it reaches the open itself and fails
        // with EISDIR. io.lines raises that failure as an error instead.
        ExpectLua(harness, {
            {"return io.open('pipe')", "error: snippet:1: io.open: 'pipe' is not a regular file"},
            {"return io.open('pipe', 'w')", "error: snippet:1: io.open: 'pipe' is not a regular file"},
            {"return io.open('pipelink', 'a+')", "error: snippet:1: io.open: 'pipelink' is not a regular file"},
            {"return io.lines('pipe')", "error: snippet:1: io.lines: 'pipe' is not a regular file"},
            {"return io.open('server')", "nil, server: Is a directory, 21"},
            {"return io.lines('server')", "error: snippet:1: cannot open file '" + InModule("server") +
                                              "' (Is a directory)"},
            {"return require('util')", "1"},
            {"return require('piped')", "error: error loading module 'piped' from file '" +
                                            InModule("server/packages/piped.lua") + "':\n\tnot a regular file"},
        });
        // Zero means no call above woke the peer, which is the check that no fifo was ever opened.
        EXPECT_EQ(peer.Woken(), 0);
    }

    TEST_F(IoLibrary, Lines)
    {
        fs::create_symlink(harness.BasePath() + "/secret.txt", InModule("link.txt"));
        // With a numeric option each iterator call reads that many characters. A missing file
        // gives a different text from a refusal, yet a missing file outside is still refused
        // first.
        ExpectLua(harness, {
            {"local t = {} for l in io.lines('notes.txt') do t[#t + 1] = l end return table.concat(t, ',')",
             "one,two"},
            {"local it = io.lines('notes.txt', 1) return it(), it(), it()", "o, n, e"},
            {"return io.lines('missing.txt')", "error: missing.txt - file not found"},
            {"return io.lines('../other/x.txt')", leaveLines},
            {"return io.lines('../other/missing.txt')", leaveLines},
            {"return io.lines('link.txt')", leaveLines},
            {"return io.lines('notes.txt'" + Repeat(", 1", 18) + ")",
             "error: snippet:1: bad argument #17 to 'lines' (too many options)"},
        });
        // The iterator closes its file at the end.
        EXPECT_EQ(harness.Run("local it = io.lines('notes.txt') it() it() it() return pcall(it)"),
                  "false, file is already closed");
    }

    TEST_F(IoLibrary, ListingsStayInsideTheModule)
    {
        fs::create_symlink(harness.BasePath() + "/scripts/other", InModule("otherlink"));
        // Listing order is not fixed, so results are sorted before they are joined.
        auto list = [&](const std::string& call) {
            return harness.Run("local t = " + call + " table.sort(t) return table.concat(t, ',')");
        };
        EXPECT_EQ(list("io.files('.')"), "notes.txt");
        EXPECT_EQ(list("io.files()"), "notes.txt");
        // A link to a folder is listed by name like any folder, though listing through it is
        // refused below.
        EXPECT_EQ(list("io.directories()"), "otherlink,server");
        EXPECT_EQ(list("io.directories('server')"), "lib");
        EXPECT_EQ(list("io.files('server')"), ".keep,main.lua");
        // A folder that does not exist gives an empty table rather than an error, and wrong
        // argument types fail overload resolution.
        ExpectLua(harness, {
            {"return io.files('..')", leaveList},
            {"return io.files('server/../..')", leaveList},
            {"return io.directories('../other')", leaveList},
            {"return io.files('otherlink')", leaveList},
            {"return io.files('server/nothing')[1]", "nil"},
            {"return io.files(1, 2)", "error: No matching overload found, candidates:\n"
                                      "    object files(string)\n    object files()"},
        });
    }

    TEST_F(IoLibrary, CreateDir)
    {
        vesk::test::LogCapture log;
        // Making an existing folder again is not an error, and nested folders must be made one
        // level at a time: 'a/b' is refused while a is missing.
        ExpectLua(harness, {
            {"io.createdir('logs') io.createdir('logs/2024') io.createdir('logs')", ""},
            {"return io.createdir('a/b')", leaveList},
            {"return io.createdir('../made')", leaveList},
        });
        EXPECT_TRUE(fs::is_directory(InModule("logs/2024")));
        EXPECT_FALSE(fs::exists(InModule("a")));
        // Neither refused call may leave a folder behind, inside or outside the module.
        EXPECT_FALSE(fs::exists(harness.BasePath() + "/scripts/made"));
    }

    // The handles' metatable holds the __gc that closes a dropped file: a
    // script that took it away would leave every file it dropped open after
    // its state closed.
    TEST_F(IoLibrary, FileHandlesKeepTheirMetatable)
    {
        // getmetatable yields true instead of the table, and the handle exposes none of the
        // metatable's fields.
        ExpectLua(harness, {
            {"return getmetatable(io.stdout), getmetatable(io.open('notes.txt'))", "true, true"},
            {"return io.stdout.__index, io.stdout.__gc, io.stdout.__metatable", "nil, nil, nil"},
            {"local f = io.open('notes.txt') local line = f:read('*l') f:close() return line, io.type(f)",
             "one, closed file"},
            {"return tostring(io.stdout):sub(1, 6), io.type(io.stdout)", "file (, file"},
        });
        // The descriptor count is taken before the script tries to strip __gc and drops 300 open
        // files.
        const long before = vesk::test::OpenDescriptors(::getpid());
        ASSERT_EQ(harness.Run("pcall(function() getmetatable(io.stdout).__gc = nil end) "
                              "pcall(function() io.stdout.__index.__gc = nil end) "
                              "for i = 1, 300 do io.open('notes.txt') end"),
                  "");
        // Closing the state runs the finalisers; had __gc been removed, the 300 files would still
        // be open afterwards.
        harness.Rebuild();
        // 300 when the files stay open; a little slack for what the process
        // opens meanwhile.
        EXPECT_LT(vesk::test::OpenDescriptors(::getpid()), before + 50);
    }

    // No other object a module can reach hands out its metatable.
    TEST_F(IoLibrary, NoReachableObjectHandsOutItsMetatable)
    {
        // Collects the index of every value whose getmetatable returns a table; the empty result
        // means none did.
        EXPECT_EQ(harness.Run("local bad = {} "
                              "local values = {io.stdout, io.open('notes.txt'), Vector3(1, 2, 3), Vector3, Timer(), "
                              "  SQL, SQL:Query('SELECT 1'), UDPSocket.Create(0), Events, Console, Network, Config, "
                              "  Server, DefaultWorld, Color(1, 2, 3), SteamId('76561197960287930'), "
                              "  Events:Subscribe('x', print), coroutine.create(print), print, _G, string, io} "
                              "for i, v in pairs(values) do if type(getmetatable(v)) == 'table' then "
                              "  bad[#bad + 1] = i end end "
                              "return table.concat(bad, ' ')"),
                  "");
    }

    // Finalisers run while the state closes, when the module is going away.
    TEST_F(IoLibrary, FinalisersFindNoModuleOnceTheStateCloses)
    {
        // The finaliser runs during Rebuild, when the module is gone, so its open must not create
        // the file.
        harness.Run("gone = setmetatable({}, {__gc = function() io.open('late.txt', 'w'):close() end})");
        harness.Rebuild();
        EXPECT_FALSE(fs::exists(InModule("late.txt")));
    }

    const std::string moduleFull = "too many files and sockets open in this module (256 at most)";

    // Files and sockets count against one bound of the module; what is
    // closed, dropped or left behind by a closed state counts no more.
    TEST_F(IoLibrary, AModuleHoldsAtMost256FilesAndSocketsAtOnce)
    {
        // The count across all modules is global, so it is taken first and later compared as a
        // difference.
        const std::size_t before = vesk::lua::DescriptorBudget::HeldByAll();
        // Opens until refused, keeping each handle alive in a global and recording the message and
        // errno, 24 being EMFILE.
        const std::string fill = "held = {} local refusal for i = 1, 1000 do local f, e, n = io.open('notes.txt') "
                                 "if not f then refusal = e .. ' ' .. n break end held[i] = f end ";
        // Traced: 256 files fill the bound; io.lines and a socket with a port are refused; one
        // close frees a slot; a bound socket takes a freed slot and its close returns it; dropped
        // handles are collected when the bound is hit; finished io.lines iterators give their
        // slots back; a kept socket holds the last place.
        ExpectLua(harness, {
            {fill + "return #held, refusal", "256, notes.txt: " + moduleFull + " 24"},
            {"return io.lines('notes.txt')", "error: snippet:1: cannot open file '" + InModule("notes.txt") +
                                                 "' (" + moduleFull + ")"},
            {"return UDPSocket.Create(0)", "error: Runtime Error: open: " + moduleFull},
            // A socket without a port holds no descriptor.
            {"return UDPSocket.Create().__type", "UDPSocket"},
            {"held[1]:close() held[1] = io.open('notes.txt') return io.type(held[1])", "file"},
            {"held[2]:close() socket = UDPSocket.Create(0) socket:Bind(0) return io.open('notes.txt')",
             "nil, notes.txt: " + moduleFull + ", 24"},
            {"socket:Close() return io.type(io.open('notes.txt'))", "file"},
            // Dropped, not closed: the collector closes them when the bound is
            // reached.
            {"held = nil " + fill + "return #held, refusal", "256, notes.txt: " + moduleFull + " 24"},
            // The iterator of io.lines closes its file at the end.
            {"held[256]:close() for l in io.lines('notes.txt') do end for l in io.lines('notes.txt') do end "
             "held[256] = io.open('notes.txt') return io.type(held[256])",
             "file"},
            // A socket left open holds its place until the state closes.
            {"held[255]:close() kept = UDPSocket.Create(0) return io.open('notes.txt')",
             "nil, notes.txt: " + moduleFull + ", 24"},
        });
        // The module still holds 256, and the global count rises by exactly that much.
        EXPECT_EQ(harness.GetModule().GetDescriptorBudget().Held(), 256u);
        EXPECT_EQ(vesk::lua::DescriptorBudget::HeldByAll(), before + 256);
        // Closing the state releases the module's whole share, and a new state can fill the bound
        // again.
        harness.Rebuild();
        EXPECT_EQ(vesk::lua::DescriptorBudget::HeldByAll(), before);
        EXPECT_EQ(harness.Run(fill + "return #held"), "256");
    }

    // The process's soft limit, lowered for a test and set back after it.
    class SoftDescriptorLimit
    {
    public:
        // Keeps the current limits and lowers only the soft one; IsSet tells the test whether
        // setrlimit succeeded.
        explicit SoftDescriptorLimit(rlim_t soft)
        {
            getrlimit(RLIMIT_NOFILE, &m_saved);
            rlimit lowered = m_saved;
            lowered.rlim_cur = soft;
            m_set = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        }
        // Restores the saved limits when the test ends, success or not.
        ~SoftDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &m_saved); }
        bool IsSet() const { return m_set; }

    private:
        rlimit m_saved = {};
        bool m_set = false;
    };

    // Half the process's descriptors stay with the server, however many
    // modules hold their share.
    TEST_F(IoLibrary, ModulesTogetherHoldAtMostHalfTheProcessLimit)
    {
        // share is the allowance for all modules together: what is already held plus 100 for this
        // test. With nothing held, share is 100, the soft limit 200 and half of it 100, so 100
        // opens succeed and the next is refused "(100 at most)".
        const std::size_t share = vesk::lua::DescriptorBudget::HeldByAll() + 100;
        // The process's own descriptors must fit under the lowered limit alongside the module's
        // 100.
        ASSERT_LT(vesk::test::OpenDescriptors(::getpid()), 100);
        SoftDescriptorLimit limit(2 * share);
        ASSERT_TRUE(limit.IsSet());
        ExpectLua(harness, {
            {"held = {} local refusal for i = 1, 1000 do local f, e = io.open('notes.txt') "
             "if not f then refusal = e break end held[i] = f end return #held, refusal",
             "100, notes.txt: too many files and sockets open in all modules together (" + std::to_string(share) +
                 " at most)"},
            {"held[1]:close() return io.type(io.open('notes.txt'))", "file"},
        });
    }

    TEST(IoLibraryUnrestricted, NamesAreResolvedButNotConfined)
    {
        // The config line given to the harness turns confinement off, so paths may leave the
        // module folder and still resolve.
        LuaHarness harness("Server.IKnowWhatImDoing = true");
        ExpectLua(harness, {
            {"local f = io.open('../../config.lua') local t = f:read('*l') f:close() return t:sub(1, 8)", "Server ="},
            {"return #io.files('../..') > 0", "true"},
            {"return io.lines('../../config.lua')():sub(1, 8)", "Server ="},
        });
    }

    // A module folder reached through a link still works: the module's own
    // folder is resolved once.
    TEST(IoLibraryLinkedModule, ModuleFolderBehindALink)
    {
        LuaHarness harness("", "linked");
        const std::string real = harness.BasePath() + "/elsewhere";
        // The module folder is moved aside and replaced by a link to it; Rebuild then starts a
        // state that reaches the folder only through that link.
        fs::rename(harness.ModulePath(), real);
        fs::create_symlink(real, harness.ModulePath());
        harness.Rebuild();
        ExpectLua(harness, {
            {"local f = io.open('x.txt', 'w') f:write('y') f:close() return io.lines('x.txt')()", "y"},
            {"return #io.directories('.')", "1"},
        });
    }
}
