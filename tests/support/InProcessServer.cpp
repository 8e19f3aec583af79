/*
 * Builds a complete Server inside the test process and lets the test advance it tick by tick.
 * Construction writes the config into a temporary folder, installs the recording platform service
 * and switches the process's current folder before creating the Server, and destruction undoes
 * these in reverse. Connect, Await and Join are built on TickUntil.
 */
#include "support/InProcessServer.h"

#include "lib/JoinClient.h"
#include "lib/RpcClient.h"

#include "core/Server.h"
#include "net/NetGame.h"
#include "net/RpcIds.h"
#include "net/SteamGameServer.h"

#include "MessageIdentifiers.h"
#include "RakPeerInterface.h"

#include <boost/filesystem/operations.hpp>

#include <stdexcept>
#include <thread>

namespace vesk::test
{
    std::vector<uint8_t> ArgumentBytes(const tools::ReceivedMessage& message)
    {
        // Only the whole bytes covering argumentBits are kept: 9 bits round up to 2 bytes, while
        // 16 bits stay 2.
        return std::vector<uint8_t>(message.arguments.begin(),
            message.arguments.begin() + (message.argumentBits + 7) / 8);
    }

    InProcessServer::InProcessServer(const std::string& extraConfig, std::vector<std::string> args,
        const std::function<void(InProcessServer&)>& beforeStart)
        : m_port(FreeUdpPort())
    {
        m_dir.WriteFile("config.lua", LoopbackConfig(m_port, extraConfig));
        // Runs after config.lua exists but before the Server is built, so files it adds and
        // service replies it scripts are in place for start-up.
        if (beforeStart)
            beforeStart(*this);
        steam::SetApi(m_steam);
        // The server takes its base folder from the current one.
        m_previousFolder = boost::filesystem::current_path().string();
        boost::filesystem::current_path(m_dir.Path());

        // The program name goes first, as argv[0]. argv points into args, which lives until the
        // Server has been constructed.
        args.insert(args.begin(), "vesk-server");
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        m_server = std::make_unique<Server>(static_cast<int>(argv.size()), argv.data());
    }

    InProcessServer::~InProcessServer()
    {
        // The server is released while the platform service and the folder it started in are still
        // in place.
        Stop();
        steam::SetApi(nullptr);
        boost::filesystem::current_path(m_previousFolder);
    }

    NetGame& InProcessServer::GetNetGame()
    {
        if (!m_server || !m_server->GetNetGame())
            throw std::logic_error("the server has no NetGame");
        return *m_server->GetNetGame();
    }

    void InProcessServer::Stop()
    {
        m_server.reset();
    }

    bool InProcessServer::TickUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The condition is tested before any tick, so one that already holds returns true at once;
        // the deadline is checked only after a failed test.
        while (!condition())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            m_server->Tick();
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    std::unique_ptr<tools::RpcClient> InProcessServer::Connect(const std::string& password)
    {
        auto client = std::make_unique<tools::RpcClient>();
        if (client->Connect("127.0.0.1", m_port, password) != ID_CONNECTION_REQUEST_ACCEPTED)
            throw std::runtime_error("the test client could not connect");
        RakNet::RakPeerInterface* peer = GetNetGame().GetPeer();
        const RakNet::SystemAddress address = client->GetBoundAddress();
        // Acceptance on the client side does not mean the server has registered the peer, so the
        // server is ticked until it reports this address as connected.
        if (!TickUntil([&] { return peer->GetConnectionState(address) == RakNet::IS_CONNECTED; }))
            throw std::runtime_error("the server did not see the test client connect");
        return client;
    }

    RakNet::RakNetGUID InProcessServer::GuidOf(const tools::RpcClient& client)
    {
        return GetNetGame().GetPeer()->GetGuidFromSystemAddress(client.GetBoundAddress());
    }

    std::optional<tools::ReceivedMessage> InProcessServer::Await(tools::RpcClient& client,
        const std::function<bool(const tools::ReceivedMessage&)>& match)
    {
        std::optional<tools::ReceivedMessage> found;
        TickUntil([&] {
            // Each tick gives the client 1 ms to produce a match; when TickUntil's deadline
            // passes, found is still empty.
            found = client.WaitFor(match, 1ms);
            return found.has_value();
        });
        return found;
    }

    std::unique_ptr<tools::RpcClient> InProcessServer::Join(const std::string& name, uint64_t steamId)
    {
        auto client = Connect();
        tools::SendRequestJoin(*client, tools::MakeJoinRequest(name, steamId));
        if (!Await(*client, [](const tools::ReceivedMessage& m) { return m.IsRpc(rpcs::InitRpc); }))
            throw std::runtime_error("the test client was not admitted");
        return client;
    }
}
