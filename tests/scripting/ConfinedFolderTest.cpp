/*
 * Tests ConfinedFolder, which opens files and makes folders by names resolved beneath one folder,
 * given as one or more spellings of its path. The fixture builds a temporary tree holding root, a
 * sibling outside and symbolic links of many kinds. Tests compare each Result from Open or
 * MakeFolder: refused, done, error, onTheWay, irregular and fd. Read reduces a Result to its text,
 * "refused" or an errno name.
 */
#include "support/FifoPeer.h"
#include "support/ServerProcess.h"

#include "scripting/ConfinedFolder.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using vesk::lua::ConfinedFolder;

namespace
{
    // root is the confined folder; outside lies next to it.
    class ConfinedFolderTest : public ::testing::Test
    {
    protected:
        ConfinedFolderTest()
        {
            dir.WriteFile("root/notes.txt", "inside");
            dir.WriteFile("root/sub/inner.txt", "inner");
            dir.WriteFile("outside/secret.txt", "secret");
            // Relative links are resolved from their own folder, so ../outside from root/out
            // reaches the sibling.
            Link("../outside", "root/out");
            Link(Path("outside"), "root/absout");
            Link("sub", "root/in");
            Link(Path("root/sub"), "root/absin");
            // up leads to root's parent, so anything named through it is outside even when it
            // names root again.
            Link("..", "root/up");
            Link("../notes.txt", "root/sub/back");
            Link("../../outside/secret.txt", "root/sub/escape");
            // loop points at itself, so following it gives ELOOP.
            Link("loop", "root/loop");
            // made.txt does not exist yet; WritesAndFolders creates it through this link.
            Link("made.txt", "root/dangling");
            Link("/", "root/slash");
        }

        // For example Path("root/out") is the temporary folder's path followed by /root/out.
        std::string Path(const std::string& relative) const { return dir.Path() + "/" + relative; }
        void Link(const std::string& target, const std::string& at) const { fs::create_symlink(target, Path(at)); }

        // What opening name for reading gives: its text, "refused", or the
        // failure's errno name (with "on the way" when a folder on the way
        // failed).
        std::string Read(const ConfinedFolder& folder, const std::string& name) const
        {
            // The fd belongs to the caller; Read closes it after one read.
            const ConfinedFolder::Result result = folder.Open(name, O_RDONLY);
            if (result.refused)
                return "refused";
            // strerrorname_np gives the symbolic name, e.g. ENOENT, not the message text.
            if (!result.done)
                return std::string(strerrorname_np(result.error)) + (result.onTheWay ? " on the way" : "");
            // 64 bytes holds each fixture file's text whole, so one read is enough.
            char buffer[64];
            const ssize_t length = ::read(result.fd, buffer, sizeof buffer);
            ::close(result.fd);
            return length < 0 ? std::string(strerrorname_np(errno)) : std::string(buffer, length);
        }

        vesk::test::TempDir dir;
    };

    TEST_F(ConfinedFolderTest, NamesAreWalkedBeneathTheFolder)
    {
        // The folder is given as a list of spellings of its path; here just one.
        const ConfinedFolder folder({Path("root")});
        const struct
        {
            const char* name;
            const char* expected;
        } cases[] = {
            {"notes.txt", "inside"},
            {"/notes.txt", "inside"},
            {"./sub//inner.txt", "inner"},
            {"sub/../notes.txt", "inside"},
            // Links that stay inside are followed.
            {"in/inner.txt", "inner"},
            {"absin/inner.txt", "inner"},
            {"sub/back", "inside"},
            {"up/root/notes.txt", "refused"},
            // Every way out.
            {"..", "refused"},
            {"../outside/secret.txt", "refused"},
            {"sub/../../outside/secret.txt", "refused"},
            {"out/secret.txt", "refused"},
            {"absout/secret.txt", "refused"},
            {"sub/escape", "refused"},
            {"slash", "refused"},
            {"out/missing.txt", "refused"},
            // Failures.
            {"missing.txt", "ENOENT"},
            {"dangling", "ENOENT"},
            {"missing/x.txt", "ENOENT on the way"},
            {"notes.txt/x", "ENOTDIR on the way"},
            {"loop", "ELOOP"},
            {"loop/x", "ELOOP on the way"},
        };
        // Streaming the name tells which case failed.
        for (const auto& c : cases)
            EXPECT_EQ(Read(folder, c.name), c.expected) << c.name;
    }

    TEST_F(ConfinedFolderTest, WritesAndFolders)
    {
        const ConfinedFolder folder({Path("root")});
        // A link to a missing entry inside is written through.
        ConfinedFolder::Result result = folder.Open("dangling", O_WRONLY | O_CREAT);
        ASSERT_TRUE(result.done);
        ::close(result.fd);
        // The file appears at the link's target inside root.
        EXPECT_TRUE(fs::is_regular_file(Path("root/made.txt")));
        EXPECT_TRUE(folder.Open("out/new.txt", O_WRONLY | O_CREAT).refused);
        EXPECT_FALSE(fs::exists(Path("outside/new.txt")));
        // The empty name is the folder itself, so opening it for writing gives EISDIR.
        EXPECT_EQ(folder.Open("", O_WRONLY).error, EISDIR);

        EXPECT_TRUE(folder.MakeFolder("logs").done);
        EXPECT_TRUE(fs::is_directory(Path("root/logs")));
        EXPECT_EQ(folder.MakeFolder("logs").error, EEXIST);
        // The final name is not followed, so an existing link called out gives EEXIST, not a
        // refusal.
        EXPECT_EQ(folder.MakeFolder("out").error, EEXIST);
        EXPECT_TRUE(folder.MakeFolder("out/made").refused);
        EXPECT_TRUE(folder.MakeFolder("../made").refused);
        EXPECT_FALSE(fs::exists(Path("outside/made")));
        EXPECT_FALSE(fs::exists(Path("made")));
        // Missing parents are not created: a does not exist, so the walk fails before b.
        result = folder.MakeFolder("a/b");
        EXPECT_EQ(result.error, ENOENT);
        EXPECT_TRUE(result.onTheWay);
    }

    // A fifo opened to read waits for a writer (to write, for a reader): only
    // regular files open as files.
    TEST_F(ConfinedFolderTest, OnlyRegularFilesOpenAsFiles)
    {
        // The peer holds the fifo root/pipe; Woken is checked at the end.
        const vesk::test::FifoPeer peer({Path("root/pipe")});
        Link("pipe", "root/pipelink");
        // A bound Unix socket leaves a socket file at root/socket for the irregular cases.
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf cuts the path short if it is longer than sun_path.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", Path("root/socket").c_str());
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        const ConfinedFolder folder({Path("root")});
        const struct
        {
            const char* name;
            int flags;
            const char* expected;
        } cases[] = {
            {"pipe", O_RDONLY, "irregular"},
            {"pipe", O_WRONLY, "irregular"},
            {"pipe", O_RDWR | O_CREAT | O_TRUNC, "irregular"},
            {"pipelink", O_RDONLY, "irregular"},
            {"socket", O_WRONLY, "irregular"},
            {"sub", O_RDONLY, "EISDIR"},
            {"in", O_RDONLY, "EISDIR"},
            {"", O_RDONLY, "EISDIR"},
            {"sub", O_RDONLY | O_DIRECTORY, "opened"},
            {"notes.txt", O_RDWR, "opened"},
        };
        for (const auto& c : cases)
        {
            const ConfinedFolder::Result result = folder.Open(c.name, c.flags);
            // irregular is checked first, then done, otherwise the errno name.
            std::string outcome = result.irregular ? "irregular" : result.done ? "opened" : strerrorname_np(result.error);
            // An irregular entry must come back neither done nor with an fd.
            if (result.irregular && (result.done || result.fd >= 0))
                outcome += " but open";
            // A file is as blocking as any.
            if (result.done && (::fcntl(result.fd, F_GETFL) & O_NONBLOCK))
                outcome += " non-blocking";
            // fd is checked alone because an irregular result may still carry one.
            if (result.fd >= 0)
                ::close(result.fd);
            EXPECT_EQ(outcome, c.expected) << c.name;
        }
        // No fifo case reached the peer.
        EXPECT_EQ(peer.Woken(), 0);
        ::close(listener);
    }

    // The folder reached through a link: absolute links may spell it either
    // way.
    TEST_F(ConfinedFolderTest, AbsoluteLinksMaySpellTheFolderEitherWay)
    {
        // alias is an absolute link naming root.
        Link(Path("root"), "alias");
        Link(Path("alias/notes.txt"), "root/viaalias");
        // Both spellings are given, so an absolute link through alias counts as inside.
        const ConfinedFolder folder({Path("root"), Path("alias")});
        EXPECT_EQ(Read(folder, "viaalias"), "inside");
        // With only root given, the same link counts as leaving the folder.
        EXPECT_EQ(Read(ConfinedFolder({Path("root")}), "viaalias"), "refused");
    }
}
