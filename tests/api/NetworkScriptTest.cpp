/*
 * Checks the script Network object end to end: snippets run on the in-process server send
 * messages, and RpcClient instances joined as players receive them as client network event RPCs.
 * IsMessage picks out one message by the FNV-1a hash of its name. ReceivedUpToEnd collects the
 * other script messages until a closing 'end', so each snippet sends 'end' last and the test
 * compares what came before it. The tests cover how values and entities are marshalled, who Send,
 * SendToPlayers, SendNearby and Broadcast reach, and, through StreamAllocations hooking the
 * network library's allocator, that small messages are sent without heap allocations.
 */
#include "world/ScriptFixture.h"

#include "lib/RpcClient.h"

#include "net/RpcIds.h"
#include "shared/Fnv1a32.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "world/VehicleManager.h"

#include "RakMemoryOverride.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace
{
    using namespace std::chrono_literals;
    using vesk::tools::ReceivedMessage;
    using vesk::tools::RpcClient;

    class NetworkScript : public ::testing::Test, protected vesk::test::ScriptFixture
    {
    protected:
        vesk::test::InProcessServer& Server() { return harness.GetServer(); }

        static bool IsMessage(const ReceivedMessage& m, const std::string& name)
        {
            // Only client network event RPCs carry script messages; anything else the client
            // receives is passed over.
            if (!m.IsRpc(vesk::rpcs::ClientNetworkEventRpc))
                return false;
            const auto bytes = vesk::test::ArgumentBytes(m);
            // Hashing the name the same way the sender does lets the test match a message without
            // spelling out the hash value.
            const uint32_t id = vesk::util::Fnv1a32(name);
            // After [00 01 'm']: the message id, big-endian.
            return bytes.size() >= 7 && bytes[3] == uint8_t(id >> 24) && bytes[4] == uint8_t(id >> 16) &&
                   bytes[5] == uint8_t(id >> 8) && bytes[6] == uint8_t(id);
        }

        // The script messages the client receives up to the marker "end",
        // which the snippet must send last.
        std::vector<std::vector<uint8_t>> ReceivedUpToEnd(RpcClient& client)
        {
            std::vector<std::vector<uint8_t>> messages;
            // WaitFor feeds each received message to the predicate until it returns true or five
            // seconds pass. The 'end' message itself is not kept, and a timeout fails the test but
            // still returns what arrived.
            const auto end = client.WaitFor(
                [&](const ReceivedMessage& m) {
                    if (IsMessage(m, "end"))
                        return true;
                    if (m.IsRpc(vesk::rpcs::ClientNetworkEventRpc))
                        messages.push_back(vesk::test::ArgumentBytes(m));
                    return false;
                },
                5s);
            EXPECT_TRUE(end);
            return messages;
        }
    };

    using Bytes = std::vector<std::vector<uint8_t>>;

    TEST_F(NetworkScript, SendToOnePlayer)
    {
        auto client = Server().Join("Alice", 1);
        // The bytes of a 'ping' message with no value; sending nil as the value gives exactly the
        // same bytes.
        const std::vector<uint8_t> ping = {0x00, 0x01, 0x6D, 0x16, 0x5D, 0xF0, 0x89, 0x0D};
        EXPECT_EQ(harness.Run("p = Player.GetById(0) Network:Send(p, 'ping') Network:Send(p, 'ping', nil) "
                              "Network:Send(p, 'end')"),
                  "");
        EXPECT_EQ(ReceivedUpToEnd(*client), (Bytes{ping, ping}));

        EXPECT_EQ(harness.Run("Network:Send(p, 'x', 5) Network:Send(p, 'end')"), "");
        // The number as the marshalling writes it: tag 0, then the value.
        const Bytes withValue = ReceivedUpToEnd(*client);
        ASSERT_EQ(withValue.size(), 1u);
        EXPECT_EQ(withValue[0][7], 0x00);

        EXPECT_EQ(harness.Run("Network:Send(p, 'x', function() end)"), "error: Runtime Error: Failed to marshal value!");
        EXPECT_EQ(harness.Run("Network:Send(p, 'x', {{{{{{{{{{{}}}}}}}}}}})"),
                  "error: Runtime Error: Failed to marshal table: Exceeded maximum recursion depth");
        EXPECT_EQ(harness.Run("Network:Send(p, 'end')"), "");
        // Neither failed send delivered anything, so an error in marshalling sends no partial
        // message.
        EXPECT_TRUE(ReceivedUpToEnd(*client).empty());
    }

    // Entities travel by their pool ids.
    TEST_F(NetworkScript, EntityValues)
    {
        auto client = Server().Join("Alice", 1);
        EXPECT_EQ(harness.Run("p = Player.GetById(0) Vehicle.Create(1, Vector3(), Angle()) "
                              "v = Vehicle.Create(1, Vector3(), Angle()) "
                              "Network:Send(p, 'x', p) Network:Send(p, 'x', v) Network:Send(p, 'x', DefaultWorld) "
                              "Network:Send(p, 'end')"),
                  "");
        const Bytes values = ReceivedUpToEnd(*client);
        ASSERT_EQ(values.size(), 3u);
        // After the header and id in the first 7 bytes, each value is a tag byte and four id
        // bytes. The second vehicle created gives 0 0 0 1; the player and DefaultWorld give 0 0 0
        // 0.
        EXPECT_EQ(std::vector<uint8_t>(values[0].begin() + 7, values[0].end()), (std::vector<uint8_t>{3, 0, 0, 0, 0}));
        EXPECT_EQ(std::vector<uint8_t>(values[1].begin() + 7, values[1].end()), (std::vector<uint8_t>{4, 0, 0, 0, 1}));
        EXPECT_EQ(std::vector<uint8_t>(values[2].begin() + 7, values[2].end()), (std::vector<uint8_t>{10, 0, 0, 0, 0}));
        // A removed vehicle still marshals until the vehicle manager's next tick. After that tick
        // the script's handle is null userdata, and the send fails.
        EXPECT_EQ(harness.Run("v:Remove() Server:GetVehicles() Network:Send(p, 'x', {v})"), "");
        harness.GetServer().GetServer().GetVehicleManager()->Tick();
        EXPECT_EQ(harness.Run("Network:Send(p, 'x', {v})"),
                  "error: Runtime Error: Attempted to marshal null userdata - check object existence!");
        // Entity types without a marshalling form, such as a checkpoint, raise an error instead of
        // being sent.
        EXPECT_EQ(harness.Run("Network:Send(p, 'x', Checkpoint.Create(Vector3()))"),
                  "error: Runtime Error: Failed to marshal userdata (Tried to marshal unsupported type)");
    }

    TEST_F(NetworkScript, SendToPlayersWalksTheTable)
    {
        auto client = Server().Join("Alice", 1);
        EXPECT_EQ(harness.Run("p = Player.GetById(0) Network:SendToPlayers({p, 5, 's', p, Vector3()}, 'x') "
                              "Network:SendToPlayers({}, 'x') Network:SendToPlayers({k = p}, 'x', true) "
                              "Network:Send(p, 'end')"),
                  "");
        // The first call sends to p twice, the empty table sends nothing, and the table holding p
        // only under key k still reaches p once. That gives 2 + 0 + 1 = 3: entries that are not
        // players are skipped, and non-array keys are walked.
        EXPECT_EQ(ReceivedUpToEnd(*client).size(), 3u);
        EXPECT_EQ(harness.Run("Network:SendToPlayers(p, 'x')"),
                  "error: Runtime Error: Incorrect argument provided to SendToPlayers, expected table of players");
    }

    TEST_F(NetworkScript, PlayersThatLeftOrSeeNobody)
    {
        auto client = Server().Join("Alice", 1);
        auto other = Server().Join("Bob", 2);
        // kept holds Bob's handle across his departure.
        EXPECT_EQ(harness.Run("kept = Player.GetById(1)"), "");
        other->Disconnect();
        // The disconnect takes effect on server ticks, so the test ticks until the player count
        // drops to 1.
        ASSERT_TRUE(Server().TickUntil([&] { return Server().GetServer().GetPlayerManager()->GetPlayerCount() == 1; }));
        EXPECT_EQ(harness.Run("local p = Player.GetById(0) Network:Send(kept, 'x') Network:SendNearby(kept, 'x') "
                              "Network:SendToPlayers({kept}, 'x') Network:SendNearby(p, 'x', 1) Network:Send(p, 'end')"),
                  "");
        // Sends to a player who has left raise no error and reach nobody. SendNearby from Alice
        // reaches nobody once Bob is gone, and it does not send to Alice herself.
        EXPECT_TRUE(ReceivedUpToEnd(*client).empty());
    }

    // The players that have the given one streamed in; an entry whose player
    // has gone is passed over, the others still receive the message.
    TEST_F(NetworkScript, SendNearbyReachesThoseThatSeeThePlayer)
    {
        auto alice = Server().Join("Alice", 1);
        auto bob = Server().Join("Bob", 2);
        auto& players = *Server().GetServer().GetPlayerManager();
        const auto alicePlayer = players.GetById(0).lock();
        // Streaming happens on ticks, so the test waits until Alice is streamed in to someone.
        ASSERT_TRUE(Server().TickUntil([&] { return !alicePlayer->GetStreamedTo().empty(); }));
        {
            // The player made here is destroyed at the closing brace, leaving Alice's streamed-to
            // list with an entry whose player is gone.
            auto gone = std::make_shared<vesk::entities::Player>(nullptr, RakNet::RakNetGUID(99));
            vesk::entities::StreamableObject::StreamInTo(gone, alicePlayer);
        }
        EXPECT_EQ(harness.Run("Network:SendNearby(Player.GetById(0), 'x', 1) "
                              "for p in Server:GetPlayers() do Network:Send(p, 'end') end"),
                  "");
        // Bob, who sees Alice, gets one message, and Alice is not sent her own.
        EXPECT_EQ(ReceivedUpToEnd(*bob).size(), 1u);
        EXPECT_TRUE(ReceivedUpToEnd(*alice).empty());
    }

    TEST_F(NetworkScript, BroadcastReachesEveryone)
    {
        auto first = Server().Join("Alice", 1);
        auto second = Server().Join("Bob", 2);
        EXPECT_EQ(harness.Run("Network:Broadcast('x', 'hi') Network:Broadcast('end')"), "");
        // Each client receives the one 'x' message before 'end', so Broadcast reaches every
        // connected player.
        for (auto* client : {first.get(), second.get()})
            EXPECT_EQ(ReceivedUpToEnd(*client).size(), 1u);
    }

    // Counts the network library's heap allocations made by a thread between
    // Start and Stop; other threads (the library's own) are not counted. The
    // hooks are installed before any thread runs and stay.
    class StreamAllocations
    {
    public:
        static void Start()
        {
            count = 0;
            counting = true;
        }
        static int Stop()
        {
            counting = false;
            return count;
        }

    private:
        // Adds to the count only while this thread has counting set, then passes the request to
        // the C allocator.
        static void* Malloc(size_t size, const char*, unsigned int)
        {
            count += counting ? 1 : 0;
            return std::malloc(size);
        }
        static void* Realloc(void* p, size_t size, const char*, unsigned int)
        {
            count += counting ? 1 : 0;
            return std::realloc(p, size);
        }
        static bool Install()
        {
            SetMalloc_Ex(&Malloc);
            SetRealloc_Ex(&Realloc);
            return true;
        }
        // Both fields are thread_local, so the network library's own threads, whose flags stay
        // false, never add to the count.
        static thread_local bool counting;
        static thread_local int count;
        static const bool installed;
    };
    thread_local bool StreamAllocations::counting = false;
    thread_local int StreamAllocations::count = 0;
    // Initialising this constant at static start-up installs the hooks once, before any test runs.
    const bool StreamAllocations::installed = StreamAllocations::Install();

    // A message of up to 2048 bytes is built in place; a larger one still
    // travels whole.
    TEST_F(NetworkScript, MessagesAreBuiltWithoutAllocating)
    {
        auto client = Server().Join("Alice", 1);
        // One send runs before counting begins, so any one-time allocation on this path is left
        // out of the count.
        EXPECT_EQ(harness.Run("p = Player.GetById(0) Network:SendToPlayers({}, 'x', string.rep('a', 1900))"), "");
        const std::string sends = "for i = 1, 10 do Network:SendToPlayers({}, 'x', string.rep('a', 1900)) end";
        StreamAllocations::Start();
        const std::string result = harness.Run(sends);
        // Ten sends of a 1900-byte text, under the 2048 limit, make no allocation in the library.
        EXPECT_EQ(StreamAllocations::Stop(), 0);
        EXPECT_EQ(result, "");
        EXPECT_EQ(harness.Run("Network:Send(p, 'x', string.rep('b', 5000)) Network:Send(p, 'x', 'c') "
                              "Network:Send(p, 'end')"),
                  "");
        const Bytes received = ReceivedUpToEnd(*client);
        ASSERT_EQ(received.size(), 2u);
        // The 5000-byte text, over 2048, arrives whole and ends in 'b', and the message after it
        // arrives intact.
        EXPECT_GT(received[0].size(), 5000u);
        EXPECT_EQ(received[0].back(), 'b');
        EXPECT_EQ(received[1].back(), 'c');
    }
}
