#pragma once

#include "support/ServerProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <string>

namespace vesk::tools
{
    class RpcClient;
    struct ReceivedMessage;
}

namespace vesk::packets
{
    class InitPacket;
}

namespace vesk::test
{
    // Polls the condition every 10 ms until it holds or the deadline passes.
    bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s);

    // The real server binary in a temporary folder, bound to a free loopback
    // port, and test clients that connect to it. The server is told to quit
    // and must exit with 0 when the test ends.
    class LoopbackServerTest : public ::testing::Test
    {
    protected:
        // Writes config.lua (with the extra lines) and waits for the start-up.
        void Start(const std::string& extraConfig = "");
        // Copies the script authors' example game mode into the scripts
        // folder as the module freeroam, as the README tells operators to.
        void AddExampleMode();
        void TearDown() override;

        // A client the server has accepted.
        std::unique_ptr<tools::RpcClient> Connect(const std::string& password = "");

        // Connects, asks to join and waits for the init packet; seen collects
        // every message up to it.
        std::unique_ptr<tools::RpcClient> Join(const std::string& name, uint64_t steamId,
            std::optional<packets::InitPacket>* init = nullptr, std::vector<tools::ReceivedMessage>* seen = nullptr);

        // How often the text stands in the server's output so far.
        size_t Count(const std::string& text) const;

        TempDir dir;
        uint16_t port = 0;
        std::unique_ptr<ServerProcess> server;
    };
}
