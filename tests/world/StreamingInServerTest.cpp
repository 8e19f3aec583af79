// Streaming and player updates as the server's tick runs them: two clients
// join a whole server in the test process and see each other come, move and
// go.
#include "lib/JoinClient.h"
#include "lib/RpcClient.h"
#include "support/InProcessServer.h"

#include "core/Server.h"
#include "net/RpcIds.h"
#include "world/Player.h"
#include "world/PlayerManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace
{
    using namespace std::chrono_literals;
    using vesk::entities::Player;
    using vesk::test::InProcessServer;
    using vesk::tools::ReceivedMessage;
    using vesk::tools::RpcClient;

    class StreamingInServer : public ::testing::Test
    {
    protected:
        std::optional<ReceivedMessage> Await(RpcClient& client, const std::function<bool(const ReceivedMessage&)>& match)
        {
            return server.Await(client, match);
        }

        std::unique_ptr<RpcClient> Join(const std::string& name, uint64_t steamId)
        {
            return server.Join(name, steamId);
        }

        std::shared_ptr<Player> PlayerOf(RpcClient& client)
        {
            return server.GetServer().GetPlayerManager()->GetByGuid(server.GuidOf(client)).lock();
        }

        static std::function<bool(const ReceivedMessage&)> RpcFrom(uint32_t rpcId, Player& sender)
        {
            return [rpcId, id = sender.GetNetworkID()](const ReceivedMessage& m) {
                return m.IsRpc(rpcId) && m.networkId == id;
            };
        }

        InProcessServer server;
    };

    TEST_F(StreamingInServer, PlayersSpawnForEachOtherSeeEachOtherMoveAndDespawnWhenApart)
    {
        auto alice = Join("Alice", 1001);
        auto bob = Join("Bob", 1002);
        auto alicePlayer = PlayerOf(*alice);
        auto bobPlayer = PlayerOf(*bob);
        ASSERT_TRUE(alicePlayer && bobPlayer);

        EXPECT_TRUE(Await(*alice, RpcFrom(vesk::rpcs::AgentSpawnRpc, *bobPlayer)));
        EXPECT_TRUE(Await(*bob, RpcFrom(vesk::rpcs::AgentSpawnRpc, *alicePlayer)));

        // Bob, not yet alive (so not moved to the spawn point), takes a step:
        // Alice's next update carries one entry, Bob's on-foot sync.
        vesk::packets::OnFootSyncBody step;
        step.transform.position = vesk::Vector3(5.0f, 0.0f, 5.0f);
        vesk::tools::SendOnFootSync(*bob, step);
        const auto update = Await(*alice, [](const ReceivedMessage& m) { return m.id == 139; });
        ASSERT_TRUE(update);
        ASSERT_GE(update->data.size(), 8u);
        const uint32_t bobId = bobPlayer->GetId();
        EXPECT_EQ(std::vector<uint8_t>(update->data.begin(), update->data.begin() + 8),
            (std::vector<uint8_t>{139, 0, 1, 135, uint8_t(bobId >> 24), uint8_t(bobId >> 16), uint8_t(bobId >> 8),
                uint8_t(bobId)}));

        // Far beyond the nine cells around Alice.
        step.transform.position = vesk::Vector3(9000.0f, 0.0f, 9000.0f);
        vesk::tools::SendOnFootSync(*bob, step);
        EXPECT_TRUE(Await(*alice, RpcFrom(vesk::rpcs::AgentDespawnRpc, *bobPlayer)));
        EXPECT_TRUE(Await(*bob, RpcFrom(vesk::rpcs::AgentDespawnRpc, *alicePlayer)));
    }
}
