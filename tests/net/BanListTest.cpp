// bans.txt: what loads, what is skipped and logged, the saved form, and that a
// save cut off half way leaves the previous list readable.
#include "net/BanList.h"
#include "support/ServerProcess.h"
#include "support/LogCapture.h"

#include <boost/filesystem.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

namespace
{
    using namespace std::chrono_literals;
    using ::testing::HasSubstr;
    using vesk::BanSet;
    using vesk::SteamID;
    using vesk::test::LogCapture;
    using vesk::test::TempDir;

    // The ids sorted, so comparisons do not depend on the set's iteration order.
    std::vector<uint64_t> Ids(const BanSet& bans)
    {
        std::vector<uint64_t> ids;
        for (const SteamID& id : bans)
            ids.push_back(id.GetId());
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Sorted lines, for files whose line order a test does not check.
    std::vector<std::string> SortedLines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // The ids from + 0 to from + count - 1 above the lowest one, and the
    // list a save of them writes.
    constexpr uint64_t FirstId = 76561197960265728ull;
    BanSet Range(uint64_t from, uint64_t count)
    {
        BanSet bans;
        for (uint64_t i = from; i < from + count; ++i)
            bans.insert(SteamID(FirstId + i));
        return bans;
    }
    // Each id in decimal with a newline. For example, ListOf(1, 1) is "76561197960265729\n", 18
    // bytes per line.
    std::string ListOf(uint64_t from, uint64_t count)
    {
        std::string text;
        for (uint64_t i = from; i < from + count; ++i)
            text += std::to_string(FirstId + i) + "\n";
        return text;
    }

    // STEAM_0:1:11101 and STEAM_0:0:1 as 64-bit ids.
    constexpr uint64_t TextId = 76561197960287931ull;
    constexpr uint64_t SmallTextId = 76561197960265730ull;

    // The content of a list of n lines that do not read as an id, and the log
    // that loading it gives: the first ten one by one, then how many more.
    std::pair<std::string, std::vector<std::string>> BadLines(int n)
    {
        // STEAM_9 lines fail with "Failed to extract SteamID parts". For n = 1000 the log has ten
        // such lines, then "Skipped 990 more lines". For n = 11 the count line is singular.
        std::string content;
        std::vector<std::string> log;
        for (int i = 0; i < n; ++i)
        {
            content += "STEAM_9:0:" + std::to_string(i) + "\n";
            if (i < 10)
                log.push_back("Skipped \"STEAM_9:0:" + std::to_string(i) +
                    "\" when loading ban list: Failed to extract SteamID parts");
        }
        if (n == 11)
            log.push_back("Skipped 1 more line when loading ban list");
        else if (n > 11)
            log.push_back("Skipped " + std::to_string(n - 10) + " more lines when loading ban list");
        // No line of the content is an id, so every case ends with zero bans.
        log.push_back("Loaded 0 bans.");
        return {content, log};
    }

    struct LoadCase
    {
        const char* name;
        std::string content;
        std::vector<uint64_t> ids;
        std::vector<std::string> log;
    };

    // Lets gtest print a case by its name instead of dumping its fields.
    void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

    class BanListLoad : public ::testing::TestWithParam<LoadCase>
    {
    };

    TEST_P(BanListLoad, LoadsWhatItCanAndSaysSo)
    {
        TempDir dir;
        dir.WriteFile("bans.txt", GetParam().content);
        // The set starts with 42, which no expected list holds, so each case shows that load
        // replaces the set rather than adding to it.
        BanSet bans = {SteamID(uint64_t{42})};
        LogCapture log;
        vesk::LoadBanList(dir.Path() + "/bans.txt", bans);
        EXPECT_EQ(Ids(bans), GetParam().ids);
        std::string expected;
        for (const std::string& line : GetParam().log)
            expected += "[info ] " + line + "\n";
        EXPECT_EQ(log.Text(), expected);
    }

    // The cases cover several behaviours. Whitespace is trimmed and blank and "#" lines are
    // dropped. CRLF ends are read. Duplicates count once. Some non-id lines go silently and others
    // are logged with the parser's message. A logged line is cut to 100 characters, and control
    // bytes appear as \xNN. The explicit length 19 keeps the embedded zero byte in the content.
    INSTANTIATE_TEST_SUITE_P(Cases, BanListLoad,
        ::testing::Values(
            LoadCase{"trimmed_comments_and_text",
                "  76561197960287930 \t\n\n# 76561197960287999\nSTEAM_0:1:11101\n", {76561197960287930ull, TextId},
                {"Loaded 2 bans."}},
            LoadCase{"one_ban", "76561197960287930", {76561197960287930ull}, {"Loaded 1 ban."}},
            LoadCase{"windows_line_ends", "76561197960287930\r\nSTEAM_0:0:1\r\n",
                {SmallTextId, 76561197960287930ull}, {"Loaded 2 bans."}},
            LoadCase{"empty", "", {}, {"Loaded 0 bans."}},
            LoadCase{"lines_of_no_id_are_skipped_silently", "-5\nx76561197960287930\n steam_0:0:1\n;\n", {},
                {"Loaded 0 bans."}},
            LoadCase{"bad_text_lines_are_logged",
                "STEAM_9:0:1\nSTEAM_0:1:99999999999\nSTEAMY\n76561197960287930x\nSTEAM_0:0:1\n", {SmallTextId},
                {"Skipped \"STEAM_9:0:1\" when loading ban list: Failed to extract SteamID parts",
                    "Skipped \"STEAM_0:1:99999999999\" when loading ban list: stoi",
                    "Skipped \"STEAMY\" when loading ban list: Failed to extract SteamID parts",
                    "Skipped \"76561197960287930x\" when loading ban list: SteamID: not a decimal id",
                    "Loaded 1 ban."}},
            LoadCase{"long_line_is_logged_cut_to_100_characters", std::string(1000000, '7') + "x\n", {},
                {"Skipped \"" + std::string(100, '7') + "\" when loading ban list: stoull",
                    "Loaded 0 bans."}},
            LoadCase{"duplicates_count_once", "76561197960287930\n76561197960287930\n", {76561197960287930ull},
                {"Loaded 1 ban."}},
            LoadCase{"control_bytes_are_logged_escaped", std::string("STEAM_0:\x1B[2J\0:1\n7\x01\n", 19), {},
                {"Skipped \"STEAM_0:\\x1B[2J\\x00:1\" when loading ban list: Failed to extract SteamID parts",
                    "Skipped \"7\\x01\" when loading ban list: SteamID: not a decimal id", "Loaded 0 bans."}},
            LoadCase{"ten_bad_lines_are_each_logged", BadLines(10).first, {}, BadLines(10).second},
            LoadCase{"the_eleventh_bad_line_is_counted", BadLines(11).first, {}, BadLines(11).second},
            LoadCase{"bad_lines_past_ten_are_counted", BadLines(1000).first, {}, BadLines(1000).second}));

    // A folder and a symlink to it both throw "Failed to open bans.txt", leave the set empty and
    // log nothing.
    TEST(BanList, LoadOfAnythingButAFileThrows)
    {
        TempDir dir;
        ASSERT_EQ(::mkdir((dir.Path() + "/folder").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("folder", (dir.Path() + "/link").c_str()), 0);
        for (const char* name : {"folder", "link"})
        {
            SCOPED_TRACE(name);
            BanSet bans = {SteamID(uint64_t{42})};
            LogCapture log;
            try
            {
                vesk::LoadBanList(dir.Path() + "/" + name, bans);
                ADD_FAILURE() << "loaded";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "Failed to open bans.txt");
            }
            EXPECT_TRUE(bans.empty());
            EXPECT_EQ(log.Text(), "");
        }
    }

    TEST(BanList, MissingFileClearsTheBans)
    {
        TempDir dir;
        BanSet bans = {SteamID(uint64_t{42})};
        LogCapture log;
        vesk::LoadBanList(dir.Path() + "/bans.txt", bans);
        EXPECT_TRUE(bans.empty());
        // A missing file is not an error: the set is cleared and one info line says so.
        EXPECT_EQ(log.Text(), "[info ] No ban list found: cleared bans\n");
    }

    TEST(BanList, SavesTextMadeIdsAsTextAndTheRestAsNumbers)
    {
        TempDir dir;
        const std::string path = dir.Path() + "/bans.txt";
        // The old file is far longer than the new list, so the save must not leave its tail
        // behind.
        dir.WriteFile("bans.txt", std::string(4096, '7') + "\n");
        BanSet bans = {SteamID(uint64_t{76561197960287930ull}), SteamID(std::string("STEAM_0:1:11101")),
            SteamID(std::string("STEAM_1:0:1"))};
        vesk::SaveBanList(path, bans);

        // In id order, whatever the set's.
        EXPECT_EQ(dir.ReadFile("bans.txt"), "STEAM_1:0:1\n76561197960287930\nSTEAM_0:1:11101\n");
        EXPECT_FALSE(dir.Exists("bans.txt.tmp"));

        BanSet loaded;
        vesk::LoadBanList(path, loaded);
        EXPECT_EQ(Ids(loaded), Ids(bans));
        vesk::SaveBanList(path, loaded);
        // After a load and save the text-made ids are still written as their text, so the form
        // survives a round trip.
        EXPECT_EQ(SortedLines(dir.ReadFile("bans.txt")),
            (std::vector<std::string>{"76561197960287930", "STEAM_0:1:11101", "STEAM_1:0:1"}));

        // An empty set writes an empty file rather than removing it.
        vesk::SaveBanList(path, BanSet());
        EXPECT_EQ(dir.ReadFile("bans.txt"), "");

        vesk::SaveBanList(path, Range(0, 100));
        EXPECT_EQ(dir.ReadFile("bans.txt"), ListOf(0, 100));
    }

    // The folder's files with their sizes: any change means a save has begun.
    std::string Snapshot(const std::string& folder)
    {
        // The error code keeps file_size from throwing, so folders and dangling links still
        // appear, with the value boost returns on error as their size.
        std::string snapshot;
        for (const auto& entry : boost::filesystem::directory_iterator(folder))
        {
            boost::system::error_code error;
            snapshot += entry.path().filename().string() + ":" +
                std::to_string(boost::filesystem::file_size(entry.path(), error)) + ";";
        }
        return snapshot;
    }

    TEST(BanList, SaveThatCannotOpenTheListThrows)
    {
        // Each prepares the folder and names the path to save to.
        struct Case
        {
            const char* what;
            std::function<std::string(const TempDir&)> prepare;
        };
        // Each case makes the target path impossible to open as a file; the save must throw and
        // leave the folder exactly as it was.
        const Case cases[] = {
            {"missing folder", [](const TempDir& dir) { return dir.Path() + "/missing/bans.txt"; }},
            {"link into a missing folder", [](const TempDir& dir) {
                 ::symlink("missing/bans.txt", (dir.Path() + "/bans.txt").c_str());
                 return dir.Path() + "/bans.txt";
             }},
            {"folder in its place", [](const TempDir& dir) {
                 ::mkdir((dir.Path() + "/bans.txt").c_str(), 0755);
                 return dir.Path() + "/bans.txt";
             }},
            {"link to a folder", [](const TempDir& dir) {
                 ::mkdir((dir.Path() + "/shared").c_str(), 0755);
                 ::symlink("shared", (dir.Path() + "/bans.txt").c_str());
                 return dir.Path() + "/bans.txt";
             }},
            {"link loop", [](const TempDir& dir) {
                 ::symlink("bans.txt", (dir.Path() + "/bans.txt").c_str());
                 return dir.Path() + "/bans.txt";
             }},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            TempDir dir;
            const std::string path = c.prepare(dir);
            const std::string before = Snapshot(dir.Path());
            try
            {
                vesk::SaveBanList(path, BanSet{SteamID(uint64_t{42})});
                ADD_FAILURE() << "saved";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "Failed to open bans.txt");
            }
            // An unchanged snapshot also shows that no temporary file was left behind.
            EXPECT_EQ(Snapshot(dir.Path()), before);
        }
    }

    TEST(BanList, SaveThroughALinkWritesTheLinkedFileAndKeepsItsPermissions)
    {
        for (const bool relative : {true, false})
        {
            SCOPED_TRACE(relative ? "relative link" : "absolute link");
            TempDir dir;
            dir.WriteFile("shared.txt", "1\n");
            ASSERT_EQ(::chmod((dir.Path() + "/shared.txt").c_str(), 0664), 0);
            ASSERT_EQ(::mkdir((dir.Path() + "/server").c_str(), 0755), 0);
            const std::string link = dir.Path() + "/server/bans.txt";
            // A relative target is resolved from the server folder, so "../shared.txt" reaches the
            // same file as the absolute path.
            ASSERT_EQ(::symlink(relative ? "../shared.txt" : (dir.Path() + "/shared.txt").c_str(), link.c_str()), 0);

            vesk::SaveBanList(link, BanSet{SteamID(uint64_t{42})});
            struct stat info;
            ASSERT_EQ(::lstat(link.c_str(), &info), 0);
            EXPECT_TRUE(S_ISLNK(info.st_mode));
            EXPECT_EQ(dir.ReadFile("shared.txt"), "42\n");
            ASSERT_EQ(::stat((dir.Path() + "/shared.txt").c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, 0664u);
            // file_size follows the link, so "bans.txt:3;" shows the link is still the only entry
            // and now leads to the 3-byte "42\n".
            EXPECT_EQ(Snapshot(dir.Path() + "/server"), "bans.txt:3;");
            EXPECT_FALSE(dir.Exists("shared.txt.tmp"));
        }
    }

    using User = std::optional<vesk::test::User>;

    // Runs the work in a child process, as the user when one is given, so
    // that permissions hold as for a server run by that user. The text the
    // work gives back, or how the child ended when it did not finish.
    std::string InChild(const User& user, const std::function<std::string()>& work)
    {
        // The child writes its result into the pipe; the parent reads until end of file, which
        // comes when the child exits.
        int result[2];
        if (pipe(result) != 0)
            return "no pipe";
        const pid_t child = fork();
        if (child == 0)
        {
            close(result[0]);
            std::string text;
            // Groups are dropped and set before setuid, since after setuid the process may no
            // longer change them.
            if (user && (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0))
                text = "cannot become the user";
            else
                text = work();
            const bool told = write(result[1], text.data(), text.size()) == ssize_t(text.size());
            // _exit skips the exit handlers and static destructors the child inherited from the
            // test process.
            _exit(told ? 0 : 1);
        }
        // The parent closes its write end so that read sees end of file once the child is gone.
        close(result[1]);
        std::string text;
        char chunk[256];
        for (ssize_t n; (n = read(result[0], chunk, sizeof chunk)) > 0;)
            text.append(chunk, size_t(n));
        close(result[0]);
        int status = 0;
        waitpid(child, &status, 0);
        // A child killed by a signal reports it as text, so tests can expect SIGSYS from a seccomp
        // kill.
        if (WIFSIGNALED(status))
            return "killed by signal " + std::to_string(WTERMSIG(status));
        return text;
    }

    // The error text, or an empty text when the list was saved. The prepare
    // step runs in the child just before the save.
    std::string SaveAs(const User& user, const std::string& path, const BanSet& bans,
        const std::function<bool()>& prepare = [] { return true; })
    {
        return InChild(user, [&]() -> std::string {
            if (!prepare())
                return "cannot prepare the save";
            try
            {
                vesk::SaveBanList(path, bans);
            }
            catch (const std::exception& e)
            {
                return e.what();
            }
            return "";
        });
    }

    // A full disk: no file may grow past the size, and a write past it fails
    // rather than ending the process.
    std::function<bool()> FileSizeLimit(rlim_t bytes)
    {
        // With SIGXFSZ ignored, a write past the limit fails with an error that the save can
        // report, instead of killing the process.
        return [bytes] {
            const rlimit limit{bytes, bytes};
            return std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &limit) == 0;
        };
    }

    // Installs a system call filter that answers the given calls as the
    // action says; the rest run.
    bool FilterCalls(std::initializer_list<long> calls, uint32_t action)
    {
        // The program loads the call number, then for each call jumps over its return when the
        // number differs. The final instruction allows everything else. For two calls that is 1 +
        // 2 * 2 + 1 = 6 instructions.
        std::vector<sock_filter> filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
        for (const long call : calls)
        {
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(call), 0, 1));
            filter.push_back(BPF_STMT(BPF_RET | BPF_K, action));
        }
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        // PR_SET_NO_NEW_PRIVS is required before a process without privileges may install a
        // seccomp filter.
        return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
    }

    // The process is killed, as by a power cut or kill -9, at its first call
    // of the system call: what it wrote so far is all the file gets.
    std::function<bool()> KillAt(long call)
    {
        // SECCOMP_RET_KILL_PROCESS ends the child with SIGSYS, which InChild reports as "killed by
        // signal".
        return [call] { return FilterCalls({call}, SECCOMP_RET_KILL_PROCESS); };
    }

    struct InPlaceCase
    {
        const char* what;
        // The list before the save, or none; its permissions.
        std::optional<std::string> list;
        mode_t mode;
        const char* error;
        std::string after;
    };

    // The folder is 0555, so the user cannot create a temporary beside the list. A list it may
    // write is rewritten in place, keeping inode, owner and mode, and is cut to the new length. An
    // unwritable or absent list gives the open error and nothing new appears.
    TEST(BanList, SaveInAFolderItMayNotWriteRewritesTheListInPlace)
    {
        // Root writes past permissions: then a user without privileges saves.
        const User user = vesk::test::UnprivilegedUser();
        const InPlaceCase cases[] = {
            {"a list it may write, longer than the new one",
                std::string("76561197960287930\nSTEAM_0:1:11101\nSTEAM_1:0:1\n"), 0666, "", "42\n"},
            {"a list it may write, shorter than the new one", std::string(""), 0666, "", "42\n"},
            {"a list it may not write", std::string("7\n"), 0444, "Failed to open bans.txt", "7\n"},
            {"no list", std::nullopt, 0, "Failed to open bans.txt", ""},
        };
        for (const InPlaceCase& c : cases)
        {
            SCOPED_TRACE(c.what);
            TempDir dir;
            const std::string path = dir.Path() + "/bans.txt";
            struct stat before = {};
            if (c.list)
            {
                dir.WriteFile("bans.txt", *c.list);
                ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
                ASSERT_EQ(::stat(path.c_str(), &before), 0);
            }
            ASSERT_EQ(::chmod(dir.Path().c_str(), 0555), 0);

            EXPECT_EQ(SaveAs(user, path, BanSet{SteamID(uint64_t{42})}), c.error);
            EXPECT_EQ(dir.ReadFile("bans.txt"), c.after);
            // Only bans.txt may be in the folder, at the size of its new content, or nothing when
            // there was no list.
            EXPECT_EQ(Snapshot(dir.Path()), c.list ? "bans.txt:" + std::to_string(c.after.size()) + ";" : "");
            struct stat after = {};
            // stat only runs when the list is there, so the no-list case compares nothing.
            if (c.list && ::stat(path.c_str(), &after) == 0)
            {
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ(after.st_uid, before.st_uid);
                EXPECT_EQ(after.st_mode, before.st_mode);
            }
        }
    }

    // A folder the saver may not write, holding a list it may: the list is
    // rewritten where it is.
    std::string ListInAFolderItMayNotWrite(const TempDir& dir, const std::string& content)
    {
        const std::string path = dir.Path() + "/bans.txt";
        dir.WriteFile("bans.txt", content);
        ::chmod(path.c_str(), 0666);
        ::chmod(dir.Path().c_str(), 0555);
        return path;
    }

    // Each line is 18 bytes. ListOf(0, 3) is 54 bytes and Range(0, 13) needs 234, past the
    // 100-byte limit. ListOf(0, 16) is already 288 bytes, so writing 270 from the start fails at
    // byte 100. Either way the old list must remain byte for byte.
    TEST(BanList, RewriteInPlaceThatFailsLeavesTheOldList)
    {
        const User user = vesk::test::UnprivilegedUser();
        struct Case
        {
            const char* what;
            std::string old;
            BanSet bans;
        };
        // A file may not grow past 100 bytes: the disk is full.
        const Case cases[] = {
            {"a longer list than there is room for", ListOf(0, 3), Range(0, 13)},
            // Already past the limit: the write fails half way through.
            {"a shorter list written into a file past the limit", ListOf(0, 16), Range(1, 15)},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            TempDir dir;
            const std::string path = ListInAFolderItMayNotWrite(dir, c.old);
            // A write that hits the limit must report "Failed to write bans.txt", not the open
            // error.
            EXPECT_EQ(SaveAs(user, path, c.bans, FileSizeLimit(100)), "Failed to write bans.txt");
            EXPECT_EQ(dir.ReadFile("bans.txt"), c.old);
        }
    }

    // Killed once the new list is written but before what is left of the
    // old one is cut off: the rest reads as no id.
    TEST(BanList, RewriteInPlaceKilledBeforeTheCutLoadsAsTheNewList)
    {
        TempDir dir;
        // The new list is one 18-byte line written over a 360-byte old list. The kill at ftruncate
        // leaves 342 old bytes after it, and the load still logs no skipped line.
        const std::string path = ListInAFolderItMayNotWrite(dir, ListOf(0, 20));
        EXPECT_EQ(SaveAs(vesk::test::UnprivilegedUser(), path, Range(30, 1), KillAt(SYS_ftruncate)),
            "killed by signal " + std::to_string(SIGSYS));
        BanSet loaded;
        LogCapture log;
        vesk::LoadBanList(path, loaded);
        EXPECT_EQ(Ids(loaded), Ids(Range(30, 1)));
        EXPECT_EQ(log.Text(), "[info ] Loaded 1 ban.\n");
    }

    // A temporary file that an earlier save left, killed, is replaced rather
    // than written through.
    TEST(BanList, SaveReplacesALeftTemporary)
    {
        const User user = vesk::test::UnprivilegedUser();
        struct Case
        {
            const char* what;
            // Saved by the unprivileged user, else by this process.
            bool byUser;
            std::function<void(const TempDir&)> leave;
        };
        const Case cases[] = {
            // A save run as root; the server now runs as the folder's owner.
            {"owned by root", true,
                [&user](const TempDir& dir) {
                    // Root leaves a temporary that the user may not write, then gives the folder
                    // and list to the user, who may still replace the temporary because the folder
                    // is theirs.
                    dir.WriteFile("bans.txt.tmp", "76561197960265999\n");
                    ::chown(dir.Path().c_str(), user->uid, user->gid);
                    ::chown((dir.Path() + "/bans.txt").c_str(), user->uid, user->gid);
                }},
            {"a link to another file", false,
                [](const TempDir& dir) { ::symlink("other.txt", (dir.Path() + "/bans.txt.tmp").c_str()); }},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            // Only root may leave a file that the server may not write.
            if (c.byUser && !user)
                continue;
            TempDir dir;
            const std::string path = dir.Path() + "/bans.txt";
            dir.WriteFile("bans.txt", "STEAM_0:0:1\n");
            dir.WriteFile("other.txt", "76561197960265999\n");
            c.leave(dir);
            struct stat before = {};
            ASSERT_EQ(::stat(path.c_str(), &before), 0);

            EXPECT_EQ(SaveAs(c.byUser ? user : std::nullopt, path, Range(1, 1)), "");
            EXPECT_EQ(dir.ReadFile("bans.txt"), ListOf(1, 1));
            // The save replaced the link left as a temporary, rather than writing through it into
            // other.txt.
            EXPECT_EQ(dir.ReadFile("other.txt"), "76561197960265999\n");
            EXPECT_FALSE(dir.Exists("bans.txt.tmp"));
            struct stat after = {};
            ASSERT_EQ(::lstat(path.c_str(), &after), 0);
            EXPECT_TRUE(S_ISREG(after.st_mode));
            // Replaced beside it, not rewritten in place.
            EXPECT_NE(after.st_ino, before.st_ino);
        }
    }

    // A save killed before its list is whole leaves the temporary: it is
    // readable by no more users than the list itself.
    TEST(BanList, TemporaryOfAKilledSaveHasTheListsPermissions)
    {
        // Killed at its first write, the save leaves the temporary behind with the list's 0600
        // mode while the list keeps its old content.
        TempDir dir;
        const std::string path = dir.Path() + "/bans.txt";
        dir.WriteFile("bans.txt", ListOf(0, 1));
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        EXPECT_EQ(SaveAs(std::nullopt, path, Range(0, 2), KillAt(SYS_write)),
            "killed by signal " + std::to_string(SIGSYS));
        EXPECT_EQ(dir.ReadFile("bans.txt"), ListOf(0, 1));
        struct stat info = {};
        ASSERT_EQ(::stat((path + ".tmp").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }

#if defined(__x86_64__)
    // What each fsync of a save named, and whether the temporary was still
    // there then; the call itself is answered as done.
    char syncLog[4096];
    // Kept at namespace scope because the signal handler cannot capture state and must not
    // allocate.
    size_t syncLogLength = 0;
    const char* syncTemporary = nullptr;

    // Copies at most the space left, so a long log is cut rather than overflowing the buffer.
    void LogSync(const char* text, size_t length)
    {
        length = std::min(length, sizeof syncLog - syncLogLength);
        std::copy(text, text + length, syncLog + syncLogLength);
        syncLogLength += length;
    }

    void OnSync(int, siginfo_t*, void* context)
    {
        // On x86-64 Linux the trapped call's first argument, the descriptor, is in RDI; its
        // /proc/self/fd link names the file being synced.
        greg_t* registers = static_cast<ucontext_t*>(context)->uc_mcontext.gregs;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%lld", static_cast<long long>(registers[REG_RDI]));
        char target[1024];
        const ssize_t n = readlink(link, target, sizeof target);
        // readlink does not add a terminating zero, so only n bytes are logged, or none on
        // failure.
        LogSync(target, n > 0 ? size_t(n) : 0);
        // Whether the temporary still exists tells if the rename has run yet.
        const char* when = access(syncTemporary, F_OK) == 0 ? " before the rename\n" : " after the rename\n";
        LogSync(when, std::strlen(when));
        // Setting RAX to 0 makes the trapped fsync look as though it succeeded to the save.
        registers[REG_RAX] = 0;
    }

    TEST(BanList, SaveSyncsTheListAndThenItsFolder)
    {
        TempDir dir;
        const std::string path = dir.Path() + "/bans.txt";
        dir.WriteFile("bans.txt", ListOf(0, 1));
        const std::string temporary = path + ".tmp";
        // Runs in a child so that the filter and signal handler never touch the test process.
        const std::string log = InChild(std::nullopt, [&]() -> std::string {
            syncTemporary = temporary.c_str();
            struct sigaction action = {};
            action.sa_sigaction = &OnSync;
            action.sa_flags = SA_SIGINFO;
            // SECCOMP_RET_TRAP raises SIGSYS, handled by OnSync, instead of running fsync or
            // fdatasync.
            if (sigaction(SIGSYS, &action, nullptr) != 0 ||
                !FilterCalls({SYS_fsync, SYS_fdatasync}, SECCOMP_RET_TRAP))
                return "cannot watch the syncs";
            vesk::SaveBanList(path, Range(0, 2));
            return std::string(syncLog, syncLogLength);
        });
        // Paths from /proc are fully resolved, so the expected paths must be too.
        const std::string folder = boost::filesystem::canonical(dir.Path()).string();
        // Exactly two syncs in this order: the temporary before the rename, then the folder after
        // it.
        EXPECT_EQ(log, folder + "/bans.txt.tmp before the rename\n" + folder + " after the rename\n");
        EXPECT_EQ(dir.ReadFile("bans.txt"), ListOf(0, 2));
    }
#endif

    TEST(BanList, SaveGivesTheNewListTheOldOnesOwnerWhereItMay)
    {
        const User user = vesk::test::UnprivilegedUser();
        if (!user)
            GTEST_SKIP() << "only a privileged process may give a file away";
        struct Case
        {
            const char* what;
            User saver;
            uid_t owner;
            gid_t group;
            // The owner of the list after the save.
            uid_t kept;
        };
        // A privileged saver gives the new file the old list's owner. A user may not give a file
        // to root, so the list ends up owned by the user, and the save still succeeds.
        const Case cases[] = {
            {"a privileged process", std::nullopt, user->uid, user->gid, user->uid},
            // The user may not give the list to root; the save still goes on.
            {"a user in a folder of its own", user, 0, 0, user->uid},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            TempDir dir;
            const std::string path = dir.Path() + "/bans.txt";
            dir.WriteFile("bans.txt", "7\n");
            // The folder belongs to the user so that, as saver, the user may create the temporary
            // and rename it over the list.
            ASSERT_EQ(::chown(dir.Path().c_str(), user->uid, user->gid), 0);
            ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0);
            ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

            EXPECT_EQ(SaveAs(c.saver, path, BanSet{SteamID(uint64_t{42})}), "");
            EXPECT_EQ(dir.ReadFile("bans.txt"), "42\n");
            struct stat info = {};
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, c.kept);
            EXPECT_EQ(info.st_mode & 07777, 0666u);
            EXPECT_FALSE(dir.Exists("bans.txt.tmp"));
        }
    }

    TEST(BanList, SaveKilledHalfWayLeavesTheOldListWhole)
    {
        TempDir dir;
        const std::string path = dir.Path() + "/bans.txt";
        BanSet old;
        for (uint64_t i = 0; i < 50; ++i)
            old.insert(SteamID(76561197960265728ull + i));
        vesk::SaveBanList(path, old);
        const std::string oldText = dir.ReadFile("bans.txt");

        // Large enough that writing it takes many system calls.
        BanSet large;
        // With a step of 7 the 400000 distinct ids make a list of several megabytes.
        for (uint64_t i = 0; i < 400000; ++i)
            large.insert(SteamID(76561197960265728ull + i * 7));

        int interrupted = 0;
        // Each attempt kills the saving child at the first visible change in the folder.
        for (int attempt = 0; attempt < 5; ++attempt)
        {
            const std::string before = Snapshot(dir.Path());
            const pid_t child = fork();
            ASSERT_NE(child, -1);
            if (child == 0)
            {
                vesk::SaveBanList(path, large);
                _exit(0);
            }
            // Kill it as soon as anything in the folder moves.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            // Busy-waits to catch the child as early as possible, giving up after ten seconds.
            while (Snapshot(dir.Path()) == before && std::chrono::steady_clock::now() < deadline)
            {
            }
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);
            // A child that finished before the kill exits normally and does not count as
            // interrupted.
            interrupted += WIFSIGNALED(status) ? 1 : 0;

            const std::string text = dir.ReadFile("bans.txt");
            // Changed content means the rename already happened, so the list must load in full;
            // the old list is then restored for the next attempt.
            if (text != oldText)
            {
                // The rename came first: then the whole new list is there.
                BanSet loaded;
                vesk::LoadBanList(path, loaded);
                ASSERT_EQ(loaded.size(), large.size()) << "attempt " << attempt;
                vesk::SaveBanList(path, old);
            }
        }
        // At least one of the five kills must land mid-save, or the test shows nothing.
        EXPECT_GT(interrupted, 0);

        // A temporary file left by a killed save does not stop the next one.
        vesk::SaveBanList(path, old);
        // The final save must succeed even with a temporary left by a killed child.
        EXPECT_EQ(dir.ReadFile("bans.txt"), oldText);
    }

    TEST(BanListProcess, AnythingButAFileForTheListStopsStartUp)
    {
        TempDir dir;
        // A folder where the list should be makes the load throw during start-up.
        ASSERT_EQ(::mkdir((dir.Path() + "/bans.txt").c_str(), 0755), 0);
        dir.WriteFile("config.lua", vesk::test::LoopbackConfig(vesk::test::FreeUdpPort()));
        vesk::test::ServerProcess server(dir.Path());
        ASSERT_TRUE(server.WaitForOutput("Press any key to continue..")) << server.Output();
        // Closing input answers the "Press any key" prompt, so the server exits with 1.
        server.CloseInput();
        EXPECT_EQ(server.WaitForExit(), 1);
        EXPECT_THAT(server.Output(), HasSubstr("[error] | Unhandled exception during server startup: Failed to open "
                                               "bans.txt\n"));
    }

    // A module's ban reaches bans.txt where the server may write the list but
    // not its folder, and the list keeps its owner.
    TEST(BanListProcess, ModuleBanIsSavedWhereTheServerMayWriteOnlyTheList)
    {
        const User user = vesk::test::UnprivilegedUser();
        if (!user)
            GTEST_SKIP() << "the server must run as another user than the folder's owner";
        struct Case
        {
            const char* what;
            User server;
        };
        for (const Case& c : {Case{"a server run by the list's owner", user}, Case{"a privileged server", {}}})
        {
            SCOPED_TRACE(c.what);
            TempDir dir;
            dir.WriteFile("bans.txt", "STEAM_0:0:1\n");
            dir.WriteFile("server.log", "");
            dir.WriteFile("server.db", "");
            // The module bans at load and prints whether AddBan raised, so a failed save shows in
            // the output.
            dir.WriteFile("scripts/bans/server/main.lua",
                "local ok, err = pcall(function() Server:AddBan(SteamId('STEAM_0:1:3')) end) "
                "print('ban saved: ' .. tostring(ok) .. ' ' .. tostring(err))");
            ASSERT_EQ(::mkdir((dir.Path() + "/minidumps").c_str(), 0755), 0);
            // The files belong to the user and the folder stays the caller's at 0755, so a server
            // run as the user may write the list but not create files beside it.
            for (const char* name : {"bans.txt", "server.log", "server.db", "minidumps"})
                ASSERT_EQ(::chown((dir.Path() + "/" + name).c_str(), user->uid, user->gid), 0) << name;
            ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);

            uint16_t port = 0;
            const auto server = vesk::test::StartOnFreePort(dir, port, "", c.server);
            EXPECT_THAT(server->Output(), HasSubstr("ban saved: true nil"));
            server->WriteLine("exit");
            EXPECT_EQ(server->WaitForExit(), 0);
            EXPECT_EQ(SortedLines(dir.ReadFile("bans.txt")), (std::vector<std::string>{"STEAM_0:0:1", "STEAM_0:1:3"}));
            struct stat info = {};
            ASSERT_EQ(::stat((dir.Path() + "/bans.txt").c_str(), &info), 0);
            // The list keeps the user as owner even when the privileged server saves it.
            EXPECT_EQ(info.st_uid, user->uid);
            EXPECT_EQ(info.st_gid, user->gid);
        }
    }

    // A module's ban at load, then a stop: with the file writable by then the
    // stop saves it, else it says which bans the file lacks.
    TEST(BanListProcess, StopSavesAListThatCouldNotBeSavedOrSaysWhatIsNotOnDisk)
    {
        for (const bool writable : {true, false})
        {
            SCOPED_TRACE(writable ? "writable at stop" : "still unwritable at stop");
            TempDir dir;
            // Saves fail until the folder the link leads into is made.
            ASSERT_EQ(::symlink("lists/bans.txt", (dir.Path() + "/bans.txt").c_str()), 0);
            dir.WriteFile("scripts/bans/server/main.lua",
                "local ok, err = pcall(function() Server:AddBan(SteamId('STEAM_0:1:3')) end) "
                "print('server ban: ' .. tostring(ok) .. ' ' .. tostring(err))");
            uint16_t port = 0;
            const auto server = vesk::test::StartOnFreePort(dir, port);
            // The module's ban raises the open error, yet start-up goes on.
            EXPECT_THAT(server->Output(), HasSubstr("[bans] server ban: false Runtime Error: Failed to open bans.txt"));
            if (writable)
                ASSERT_EQ(::mkdir((dir.Path() + "/lists").c_str(), 0755), 0);
            server->WriteLine("quit");
            EXPECT_EQ(server->WaitForExit(), 0) << server->Output();
            if (writable)
            {
                EXPECT_TRUE(dir.Exists("lists/bans.txt")) << server->Output();
                if (dir.Exists("lists/bans.txt"))
                    EXPECT_EQ(dir.ReadFile("lists/bans.txt"), "STEAM_0:1:3\n");
            }
            else
            {
                // When the stop save fails too, the log names each ban missing from the file.
                EXPECT_THAT(server->Output(), HasSubstr("[error] | Failed to save the ban list at stop: Failed to open "
                                                        "bans.txt. Bans not in bans.txt: STEAM_0:1:3.\n"));
            }
        }
    }
}
