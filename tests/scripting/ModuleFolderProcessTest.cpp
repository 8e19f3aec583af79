// The scripts folder as the real server finds it at start-up: a folder it
// cannot list is an error in the log, not a server that quietly runs no module.
#include "support/ServerProcess.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
    namespace fs = boost::filesystem;
    using vesk::test::TempDir;

    using User = std::optional<vesk::test::User>;

    struct FolderCase
    {
        const char* what;
        // Prepares the folder and says whom to run the server as.
        std::function<User(const TempDir&)> prepare;
        const char* error;
    };

    TEST(ModuleFolderProcess, UnreadableScriptsFolderIsAnErrorAtStartUp)
    {
        const FolderCase cases[] = {
            {"a file", [](const TempDir& dir) {
                 dir.WriteFile("scripts", "");
                 return User();
             }, "[error] | Failed to read the module folder scripts: Not a directory"},
            {"a folder the server may not read", [](const TempDir& dir) {
                 dir.WriteFile("scripts/alpha/server/main.lua", "print('alpha loaded')");
                 // Root reads any folder: then the server runs as a user who
                 // owns the base folder but not the scripts in it.
                 const User user = vesk::test::UnprivilegedUser();
                 if (user)
                 {
                     EXPECT_EQ(::chown(dir.Path().c_str(), user->uid, user->gid), 0);
                     EXPECT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
                 }
                 EXPECT_EQ(::chmod((dir.Path() + "/scripts").c_str(), user ? 0700 : 0), 0);
                 return user;
             }, "[error] | Failed to read the module folder scripts: Permission denied"},
        };
        for (const FolderCase& c : cases)
        {
            SCOPED_TRACE(c.what);
            TempDir dir;
            const User user = c.prepare(dir);
            uint16_t port = 0;
            const auto server = vesk::test::StartOnFreePort(dir, port, "", user);
            server->WriteLine("exit");
            EXPECT_EQ(server->WaitForExit(), 0);
            const std::string output = server->Output();
            EXPECT_NE(output.find(c.error), std::string::npos) << output;
            EXPECT_EQ(output.find("alpha loaded"), std::string::npos) << output;
            ::chmod((dir.Path() + "/scripts").c_str(), 0755);
        }
    }

    TEST(ModuleFolderProcess, MissingScriptsFolderIsNoError)
    {
        TempDir dir;
        uint16_t port = 0;
        const auto server = vesk::test::StartOnFreePort(dir, port);
        server->WriteLine("exit");
        EXPECT_EQ(server->WaitForExit(), 0);
        EXPECT_EQ(server->Output().find("[error]"), std::string::npos) << server->Output();
    }
}
