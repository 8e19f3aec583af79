// A player's client messages that fire script events, past the player's
// allowance for their kind: the modules see the allowance's worth, the rest
// is dropped, logged once and summed.
#include "world/ScriptFixture.h"

#include "lib/JoinClient.h"
#include "lib/RpcClient.h"
#include "lib/ScriptMessage.h"
#include "net/RpcIds.h"
#include "net/packets/SyncPackets.h"
#include "net/packets/WireFormat.h"
#include "support/LogCapture.h"
#include "world/CheckpointManager.h"
#include "world/PlayerManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace
{
    using namespace std::chrono_literals;
    using vesk::tools::RpcClient;
    namespace rpcs = vesk::rpcs;

    // Counts what each kind of message fired; a player's chat line, which
    // comes after its other messages on the same ordered channel, marks them
    // all handled.
    const char* const Counter = R"(
counts = {}
done = {}
local function count(kind) return function() counts[kind] = (counts[kind] or 0) + 1 end end
Events:Subscribe('PlayerDeath', count('death'))
Events:Subscribe('PlayerEnterCheckpoint', count('enter'))
Events:Subscribe('PlayerExitCheckpoint', count('exit'))
Events:Subscribe('ClientModuleLoad', count('loaded'))
Network:Subscribe('Probe', count('message'))
Events:Subscribe('PlayerStateChange', count('state'))
Events:Subscribe('PlayerSpawn', count('spawn'))
Events:Subscribe('PlayerChat', function(args) done[args.player:GetName()] = true end)
)";

    // Starts a server with script modules loaded; Start, RunIn and server come from this fixture.
    class EventMessagesInServer : public ::testing::Test, protected vesk::test::LoadedModules
    {
    };

    TEST_F(EventMessagesInServer, MessagesPastAPlayersAllowanceAreDroppedAndSummed)
    {
        vesk::test::LogCapture log;
        // Loads Counter as the server script of a module named counter.
        Start({{"counter/server/main.lua", Counter}});
        // The first checkpoint created gets id 0, which the lookup below relies on.
        ASSERT_EQ(RunIn("counter", "return Checkpoint.Create(Vector3()):GetId()"), "0");
        // The network id that the checkpoint RPCs are addressed to.
        const RakNet::NetworkID checkpoint =
            server->GetServer().GetCheckpointManager()->GetById(0).lock()->GetNetworkID();

        enum class Target
        {
            // Messages aimed at the server are sent with NetworkID 0, the value target starts with
            // below.
            Server,
            Checkpoint,
            OwnPlayer
        };
        // One player per kind of message, so each allowance is tested from a full start.
        struct Case
        {
            std::string player;
            uint32_t rpcId;
            Target target;
            // Writes the RPC's arguments; when null, the RPC is sent with no argument stream.
            std::function<void(RakNet::BitStream&)> arguments;
            // Key of this kind in the script's counts table.
            std::string counted;
            // How many may pass at once before only the per-second rate is let through.
            int burst;
            int perSecond;
            // Start of the log lines for this kind; the two checkpoint rows share the same text.
            std::string kind;
        };
        const Case cases[] = {
            {"Dier", rpcs::DeathRpc, Target::OwnPlayer, [](RakNet::BitStream& s) { s.Write(uint32_t{0}); }, "death",
                5, 1, "Dropped death reports"},
            {"Enterer", rpcs::EnterCheckpointRpc, Target::Checkpoint, nullptr, "enter", 20, 10,
                "Dropped checkpoint calls"},
            {"Leaver", rpcs::ExitCheckpointRpc, Target::Checkpoint, nullptr, "exit", 20, 10,
                "Dropped checkpoint calls"},
            {"Messenger", rpcs::ClientNetworkEventRpc, Target::Server,
                [](RakNet::BitStream& s) { vesk::tools::WriteScriptMessage(s, "counter", "Probe", "{n = 1}"); },
                "message", 60, 30, "Dropped script messages"},
            {"Loader", rpcs::ClientModuleLoadedRpc, Target::Server,
                [](RakNet::BitStream& s) { vesk::packets::WriteText(s, "counter"); }, "loaded", 100, 10,
                "Dropped module-loaded notices"},
        };
        // Far past every burst here, so every row is pushed into dropping.
        constexpr int Sent = 300;

        std::vector<std::unique_ptr<RpcClient>> clients;
        std::vector<int> passed;
        // Incremented per join so every player gets its own id.
        uint64_t steamId = 76561197960288000ull;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.player);
            clients.push_back(server->Join(c.player, steamId++));
            RpcClient& client = *clients.back();
            const auto player =
                server->GetServer().GetPlayerManager()->GetByGuid(server->GuidOf(client)).lock();
            ASSERT_TRUE(player);
            RakNet::NetworkID target = RakNet::NetworkID(0);
            if (c.target == Target::Checkpoint)
                target = checkpoint;
            else if (c.target == Target::OwnPlayer)
                target = player->GetNetworkID();
            RakNet::BitStream arguments;
            if (c.arguments)
                c.arguments(arguments);

            // Timing starts before sending, so the upper bound below covers whatever refills
            // during the whole exchange.
            const auto start = std::chrono::steady_clock::now();
            // Every copy reuses the same argument stream.
            for (int i = 0; i < Sent; ++i)
                ASSERT_TRUE(client.SendRpc(c.rpcId, target, c.arguments ? &arguments : nullptr));
            // The chat line follows the flood on the same ordered channel, so once done is set,
            // every RPC above has been handled or dropped.
            ASSERT_TRUE(vesk::tools::SendChat(client, "done"));
            ASSERT_TRUE(server->TickUntil([&] { return RunIn("counter", "return done." + c.player) == "true"; }));
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

            // Reads the count and clears it in one script run, so the next row starts from zero
            // even when it shares a kind.
            const int counted = std::stoi(RunIn("counter", "local n = counts." + c.counted + " or 0 counts." +
                c.counted + " = nil return n"));
            passed.push_back(counted);
            EXPECT_GE(counted, c.burst);
            // The upper bound is the burst, plus what refills at perSecond over the elapsed time,
            // plus one for truncation; for Dier, 2.5 s allows 5 + 2 + 1 = 8.
            EXPECT_LE(counted, c.burst + static_cast<int>(c.perSecond * seconds) + 1) << "over " << seconds << " s";
            const std::string address = client.GetBoundAddress().ToString(true, ':');
            // The first dropped message is logged in full, with name, address and rate.
            EXPECT_NE(log.Text().find(c.kind + " from " + c.player + " (" + address + "): more than " +
                          std::to_string(c.perSecond) + " a second"),
                std::string::npos)
                << log.Text();
        }

        // The sums come when each sender's interval ends: every message over
        // the allowance but the first, which was logged in full.
        for (size_t i = 0; i < std::size(cases); ++i)
        {
            const Case& c = cases[i];
            SCOPED_TRACE(c.player);
            // Sent minus passed, minus the one logged in full: a row that let 25 through expects
            // 300 - 25 - 1 = 274.
            const std::string sum = c.kind + " ... and " + std::to_string(Sent - passed[i] - 1) + " more from " +
                clients[i]->GetBoundAddress().ToString(true, ':') + " in the last 10 s";
            // Waits up to 20 s, because the sum appears only when the sender's 10 s interval ends.
            EXPECT_TRUE(server->TickUntil([&] { return log.Text().find(sum) != std::string::npos; }, 20s))
                << log.Text();
        }
    }

    // Syncs that fire script events (a change of state, a return to life)
    // share one allowance; syncs that keep the state pass whatever their
    // number, and a return to life whose rotation cannot be sent is refused
    // before any script hears of it.
    TEST_F(EventMessagesInServer, SyncsThatChangeStatePastAPlayersAllowanceAreDropped)
    {
        vesk::test::LogCapture log;
        Start({{"counter/server/main.lua", Counter}});
        // Serializes a sync packet into the raw bytes a client would send.
        const auto bytesOf = [](const auto& sync) {
            RakNet::BitStream message;
            sync.Serialize(message);
            return std::vector<uint8_t>(message.GetData(), message.GetData() + message.GetNumberOfBytesUsed());
        };
        // Builds an on-foot sync with the given health and a rotation whose w is rotationW and
        // whose other parts are zero.
        const auto onFoot = [&](float health, float rotationW) {
            vesk::packets::OnFootSyncPacket sync;
            sync.hasPlayerId = false;
            sync.body.health = health;
            sync.body.transform.rotation = Eigen::Quaternionf(rotationW, 0.0f, 0.0f, 0.0f);
            return bytesOf(sync);
        };
        vesk::packets::PassengerSync passenger;
        passenger.hasPlayerId = false;
        passenger.body.health = 100.0f;
        const std::vector<uint8_t> inVehicle = bytesOf(passenger);
        const std::vector<uint8_t> alive = onFoot(100.0f, 1.0f);
        const std::vector<uint8_t> dead = onFoot(0.0f, 1.0f);
        // A NaN w gives a rotation that cannot be sent.
        const std::vector<uint8_t> aliveWithoutRotation = onFoot(100.0f, std::nanf(""));

        struct Case
        {
            std::string player;
            // Sent in turn, Sent times in all.
            std::vector<const std::vector<uint8_t>*> messages;
            std::string counted;
            // The most the scripts may see: the burst and what refills while
            // the messages are handled, or none at all.
            bool limited;
            int burst;
        };
        // Switcher alternates on foot and in a vehicle, Reviver alternates dead and alive, Steady
        // repeats one state, and Unsendable alternates dead with a revival whose rotation is NaN.
        const Case cases[] = {
            {"Switcher", {&alive, &inVehicle}, "state", true, 20},
            {"Reviver", {&dead, &alive}, "spawn", true, 19},
            {"Steady", {&alive}, "state", false, 1},
            {"Unsendable", {&dead, &aliveWithoutRotation}, "spawn", false, 0},
        };
        constexpr int Sent = 300;
        // Must match the "more than 10 a second" in the expected log line.
        constexpr int PerSecond = 10;

        std::vector<std::unique_ptr<RpcClient>> clients;
        uint64_t steamId = 76561197960288100ull;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.player);
            clients.push_back(server->Join(c.player, steamId++));
            RpcClient& client = *clients.back();
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < Sent; ++i)
                ASSERT_TRUE(client.SendRaw(*c.messages[i % c.messages.size()]));
            ASSERT_TRUE(vesk::tools::SendChat(client, "done"));
            ASSERT_TRUE(server->TickUntil([&] { return RunIn("counter", "return done." + c.player) == "true"; }));
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

            // Clears both counts, since one row's messages can fire both state and spawn events.
            const int counted = std::stoi(RunIn("counter", "local n = counts." + c.counted + " or 0 counts.state, " +
                "counts.spawn = nil, nil return n"));
            const std::string line = "Dropped syncs that change state from " + c.player + " (" +
                client.GetBoundAddress().ToString(true, ':') + "): more than 10 a second";
            // Limited rows must reach the burst, stay under the refill bound and log the drop
            // line.
            if (c.limited)
            {
                EXPECT_GE(counted, c.burst);
                EXPECT_LE(counted, c.burst + static_cast<int>(PerSecond * seconds) + 1) << "over " << seconds << " s";
                EXPECT_NE(log.Text().find(line), std::string::npos) << log.Text();
            }
            else
            {
                // Unlimited rows must give exactly burst events and no drop line: one state change
                // for Steady, no spawn for Unsendable.
                EXPECT_EQ(counted, c.burst);
                EXPECT_EQ(log.Text().find(line), std::string::npos) << log.Text();
            }
        }
    }
}
