// Joins game clients to a running server through lossy, slow links, one relay
// each, and counts what became of them: joined and stayed, never got in,
// accepted but never joined, or dropped by the server after joining while
// the client went on sending. A figure for how the network layer copes with
// poor links, not a test: nothing here asserts.
//
//   vesk-lossyjoin --port 7777 --loss 0.3 --delay 200-500 --clients 200

#include "lib/JoinClient.h"
#include "lib/LossyRelay.h"
#include "lib/RpcClient.h"

#include "MessageIdentifiers.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using namespace std::chrono_literals;
    using vesk::tools::LossyRelay;
    using vesk::tools::ReceivedMessage;
    using vesk::tools::RpcClient;
    using Clock = std::chrono::steady_clock;

    struct Options
    {
        uint16_t port = 7777;
        double loss = 0.3;
        LossyRelay::Delay delay{200ms, 500ms};
        int clients = 200;
        int atOnce = 10;
        std::chrono::seconds hold{15};
        uint32_t seed = 1;
    };

    enum class Outcome
    {
        Stayed,
        NeverGotIn,
        AcceptedNeverJoined,
        Dropped,
    };

    // A call of an RPC id nobody registered: the server answers it with an
    // error report (73) to the sender.
    const std::vector<uint8_t> BadCall{0x4A, 0x00, 0x40, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0};

    bool IsBadCallReport(const ReceivedMessage& message) { return message.id == 73 && message.rpcId == 0x12345678; }

    // One client through a relay of its own: connects (again from a new port
    // when an attempt fails, as a game client that starts over does, for up
    // to a minute), joins, goes on sending for the hold and then checks that
    // the server still answers it.
    Outcome RunClient(const Options& options, int index)
    {
        LossyRelay relay(options.port, options.loss, options.seed + static_cast<uint32_t>(index), 0, options.delay);
        std::unique_ptr<RpcClient> client;
        const auto giveUp = Clock::now() + 60s;
        while (!client && Clock::now() < giveUp)
        {
            auto attempt = std::make_unique<RpcClient>();
            if (attempt->Connect("127.0.0.1", relay.Port(), "", 10s) == ID_CONNECTION_REQUEST_ACCEPTED)
                client = std::move(attempt);
        }
        if (!client)
            return Outcome::NeverGotIn;
        const uint64_t steamId = 76561197960265728ull + static_cast<uint64_t>(index);
        vesk::tools::SendRequestJoin(*client, vesk::tools::MakeJoinRequest("lossy" + std::to_string(index), steamId));
        if (!client->WaitFor([](const ReceivedMessage& m) { return vesk::tools::ReadInit(m).has_value(); }, 30s))
            return Outcome::AcceptedNeverJoined;
        // A message the peer drops unseen, so the client keeps sending
        // without the game logging anything.
        const std::vector<uint8_t> keepAlive{ID_DETECT_LOST_CONNECTIONS};
        const auto holdEnd = Clock::now() + options.hold;
        while (Clock::now() < holdEnd)
        {
            client->SendRaw(keepAlive);
            client->Receive(250ms);
            if (!client->IsConnected())
                return Outcome::Dropped;
        }
        client->SendRaw(BadCall);
        const bool answered = client->WaitFor(IsBadCallReport, 30s).has_value();
        client->Disconnect();
        return answered ? Outcome::Stayed : Outcome::Dropped;
    }

    bool ParseDelay(const char* text, LossyRelay::Delay& delay)
    {
        char* end = nullptr;
        const long least = std::strtol(text, &end, 10);
        long most = least;
        if (*end == '-')
            most = std::strtol(end + 1, &end, 10);
        if (*end != '\0' || least < 0 || most < least)
            return false;
        delay = {std::chrono::milliseconds(least), std::chrono::milliseconds(most)};
        return true;
    }

    int Usage()
    {
        std::fprintf(stderr,
            "usage: vesk-lossyjoin [--port N] [--loss 0..1] [--delay MIN-MAX ms] [--clients N] [--at-once N]\n"
            "                      [--hold SECONDS] [--seed N]\n");
        return 2;
    }
}

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            return Usage();
        const char* value = argv[++i];
        if (name == "--port")
            options.port = static_cast<uint16_t>(std::atoi(value));
        else if (name == "--loss")
            options.loss = std::atof(value);
        else if (name == "--delay")
        {
            if (!ParseDelay(value, options.delay))
                return Usage();
        }
        else if (name == "--clients")
            options.clients = std::atoi(value);
        else if (name == "--at-once")
            options.atOnce = std::max(1, std::atoi(value));
        else if (name == "--hold")
            options.hold = std::chrono::seconds(std::atoi(value));
        else if (name == "--seed")
            options.seed = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        else
            return Usage();
    }

    std::atomic<int> next{0};
    std::mutex print;
    int counts[4] = {0, 0, 0, 0};
    const char* const names[4] = {"stayed", "never got in", "accepted, never joined", "dropped after joining"};
    std::vector<std::thread> workers;
    for (int w = 0; w < options.atOnce; ++w)
    {
        workers.emplace_back([&] {
            for (int index = next++; index < options.clients; index = next++)
            {
                const Outcome outcome = RunClient(options, index);
                std::lock_guard<std::mutex> lock(print);
                ++counts[static_cast<int>(outcome)];
                if (outcome != Outcome::Stayed)
                    std::printf("client %d: %s\n", index, names[static_cast<int>(outcome)]);
                std::fflush(stdout);
            }
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    std::printf("loss %.0f %% each way, delay %lld-%lld ms, %d clients:", options.loss * 100,
        static_cast<long long>(options.delay.least.count()), static_cast<long long>(options.delay.most.count()),
        options.clients);
    for (int k = 0; k < 4; ++k)
        std::printf(" %s %d%s", names[k], counts[k], k < 3 ? "," : "\n");
    return 0;
}
