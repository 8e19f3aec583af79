/*
 * Runs the real server binary against a temporary folder and drives it from test clients over
 * loopback. Start launches it, TearDown asks it to quit and requires exit code 0, and Connect and
 * Join return clients that were accepted or admitted. Their failures report the server's output so
 * far.
 */
#include "support/LoopbackServer.h"

#include "lib/JoinClient.h"
#include "lib/RpcClient.h"
#include "support/TestPaths.h"

#include "MessageIdentifiers.h"

#include <boost/filesystem/operations.hpp>

#include <thread>

namespace vesk::test
{
    namespace
    {
        namespace fs = boost::filesystem;

        void CopyTree(const fs::path& from, const fs::path& to)
        {
            fs::create_directories(to);
            for (fs::directory_iterator it(from), end; it != end; ++it)
            {
                if (fs::is_directory(it->status()))
                    CopyTree(it->path(), to / it->path().filename());
                else
                    fs::copy_file(it->path(), to / it->path().filename());
            }
        }
    }

    bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    void LoopbackServerTest::Start(const std::string& extraConfig)
    {
        server = StartOnFreePort(dir, port, extraConfig);
    }

    void LoopbackServerTest::AddExampleMode()
    {
        CopyTree(fs::path(kSourceDir) / "docs" / "examples" / "freeroam", fs::path(dir.Path()) / "scripts" / "freeroam");
    }

    void LoopbackServerTest::TearDown()
    {
        // When Start was never called there is no process, and nothing is checked.
        if (server)
        {
            server->WriteLine("quit");
            EXPECT_EQ(server->WaitForExit(), 0) << server->Output();
        }
    }

    std::unique_ptr<tools::RpcClient> LoopbackServerTest::Connect(const std::string& password)
    {
        // The server's "Connection accepted" lines are summed per address, so
        // a second connection from here soon after the first adds no line:
        // the client's own answer tells.
        auto client = std::make_unique<tools::RpcClient>();
        // EXPECT rather than ASSERT: the client is returned even if it was refused, and the test
        // goes on.
        EXPECT_EQ(client->Connect("127.0.0.1", port, password), ID_CONNECTION_REQUEST_ACCEPTED) << server->Output();
        return client;
    }

    std::unique_ptr<tools::RpcClient> LoopbackServerTest::Join(const std::string& name, uint64_t steamId,
        std::optional<packets::InitPacket>* init, std::vector<tools::ReceivedMessage>* seen)
    {
        auto client = Connect();
        tools::SendRequestJoin(*client, tools::MakeJoinRequest(name, steamId));
        auto answer = client->WaitFor(
            [&](const tools::ReceivedMessage& m) {
                // Every message the predicate is shown is recorded, the init message included.
                if (seen)
                    seen->push_back(m);
                return tools::ReadInit(m).has_value();
            },
            30s);
        EXPECT_TRUE(answer) << server->Output();
        if (init && answer)
            *init = tools::ReadInit(*answer);
        return client;
    }

    size_t LoopbackServerTest::Count(const std::string& text) const
    {
        const std::string output = server->Output();
        size_t count = 0;
        // Searching again from at + 1 lets matches overlap, so "aa" occurs twice in "aaa". An
        // empty text matches at every position, which gives the output length plus one.
        for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
            ++count;
        return count;
    }
}
