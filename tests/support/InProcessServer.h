#pragma once

#include "support/RecordingSteamApi.h"
#include "support/ServerProcess.h"

#include "RakNetTypes.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk
{
    class Server;
    class NetGame;
}

namespace vesk::tools
{
    class RpcClient;
    struct ReceivedMessage;
}

namespace vesk::test
{
    // The inner argument bytes of a received RPC frame.
    std::vector<uint8_t> ArgumentBytes(const tools::ReceivedMessage& message);

    // A whole Server built inside the test process, in a temporary folder
    // whose config.lua binds loopback on a free port, with a recording
    // platform service. The test drives its ticks itself.
    class InProcessServer
    {
    public:
        // extraConfig is appended to config.lua; args are the command line;
        // beforeStart may add files and script the platform service.
        explicit InProcessServer(const std::string& extraConfig = "", std::vector<std::string> args = {},
            const std::function<void(InProcessServer&)>& beforeStart = nullptr);
        ~InProcessServer();

        Server& GetServer() { return *m_server; }
        NetGame& GetNetGame();
        RecordingSteamApi& Steam() { return *m_steam; }
        TempDir& Dir() { return m_dir; }
        uint16_t Port() const { return m_port; }

        // Ticks until the condition holds; false when the deadline passes.
        bool TickUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s);
        // A client connected to the server, which has seen the connection.
        std::unique_ptr<tools::RpcClient> Connect(const std::string& password = "");
        // The GUID the server knows the client by.
        RakNet::RakNetGUID GuidOf(const tools::RpcClient& client);
        // Ticks until the client has a message that matches.
        std::optional<tools::ReceivedMessage> Await(tools::RpcClient& client,
            const std::function<bool(const tools::ReceivedMessage&)>& match);
        // A client that joined and got its init packet.
        std::unique_ptr<tools::RpcClient> Join(const std::string& name, uint64_t steamId);
        // Releases the server as the process does at its end.
        void Stop();

    private:
        TempDir m_dir;
        uint16_t m_port;
        std::shared_ptr<RecordingSteamApi> m_steam = std::make_shared<RecordingSteamApi>();
        std::string m_previousFolder;
        std::unique_ptr<Server> m_server;
    };
}
