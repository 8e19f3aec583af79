// A client's death report, through the player's own network id.
#include "world/PlayerRpcs.h"

#include "net/ExpectedBits.h"
#include "net/RpcTable.h"
#include "scripting/EventIds.h"
#include "world/PlayerFixture.h"

#include <gtest/gtest.h>

namespace
{
    using namespace std::chrono_literals;
    using vesk::EventArguments;
    using vesk::EventValue;
    using vesk::entities::Player;
    using vesk::entities::StreamableObject;
    using vesk::test::ExpectedBits;

    constexpr uint32_t DeathRpc = 0xE266B4E0;

    // Finds the first argument named key by a linear scan. The reference points into arguments and
    // stays valid as long as they do. A missing key throws std::out_of_range carrying the key,
    // which fails the test with that name.
    const EventValue& Argument(const EventArguments& arguments, const std::string& key)
    {
        for (const auto& [name, value] : arguments)
        {
            if (name == key)
                return value;
        }
        throw std::out_of_range(key);
    }

    // The player a handle argument names; null for nil.
    std::shared_ptr<StreamableObject> Entity(const EventValue& value)
    {
        if (std::holds_alternative<std::monostate>(value))
            return nullptr;
        // Any value other than nil or a handle makes std::get throw std::bad_variant_access; an
        // expired handle locks to null.
        return std::get<std::weak_ptr<StreamableObject>>(value).lock();
    }

    class PlayerDeathTest : public vesk::test::PoolFixture
    {
    protected:
        void SetUp() override
        {
            // Registered before anyone joins, so the player RPCs are in the table before the first
            // report is sent.
            Player::Register(services->rpc->GetRpcTable());
            alice = Join("Alice", 1001);
            bob = Join("Bob", 1002);
        }

        // Sends a death report naming the player and waits until the event
        // fired for the reports sent so far on that connection.
        void Report(Joined& from, Player& dying, const ExpectedBits& payload)
        {
            RakNet::BitStream arguments;
            arguments.Write(reinterpret_cast<const char*>(payload.Bytes().data()),
                static_cast<unsigned>(payload.Bytes().size()));
            // The payload's whole bytes are copied, then the write offset is set back to its bit
            // count, so the stream ends at the payload's last bit instead of the padded byte.
            // U32(4).U16(0) is 48 bits, six whole bytes; a payload of 3 bits would keep only 3 of
            // its byte's 8.
            arguments.SetWriteOffset(static_cast<RakNet::BitSize_t>(payload.BitCount()));
            // Sent over the from connection but aimed at dying's network id; the two differ in the
            // second test.
            ASSERT_TRUE(from.client->SendRpc(DeathRpc, dying.GetNetworkID(), &arguments));
        }

        void AwaitDeaths(std::size_t count)
        {
            // Waits for at least count events, so extra events also end the wait. A timeout of the
            // default five seconds records a failure without stopping the test.
            EXPECT_TRUE(services->PumpUntil([&] { return services->scripts->fired.size() >= count; }));
        }

        Joined alice;
        Joined bob;
    };

    TEST_F(PlayerDeathTest, ReasonAndKillerReachTheEvent)
    {
        struct Case
        {
            const char* name;
            ExpectedBits payload;
            double reason;
            bool killedByBob;
        };
        // 999 is no player's id. The physics case carries Bob's id after reason 1, yet the killer
        // must be nil. The last case follows reason 4 with only 16 of the killer id's 32 bits, and
        // the reason must still arrive with a nil killer.
        const Case cases[] = {
            {"bullet from Bob", ExpectedBits().U32(2).U32(bob.player->GetId()), 2, true},
            {"killer nobody has", ExpectedBits().U32(2).U32(999), 2, false},
            // Physics deaths carry no killer: what follows is not read.
            {"physics with extra bytes", ExpectedBits().U32(1).U32(bob.player->GetId()), 1, false},
            {"none", ExpectedBits().U32(0), 0, false},
            {"killer id cut short", ExpectedBits().U32(4).U16(0), 4, false},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // Cleared before each report so that fired[0] is this case's event.
            services->scripts->fired.clear();
            Report(alice, *alice.player, c.payload);
            AwaitDeaths(1);
            // The report must fire exactly one event, the death.
            ASSERT_EQ(services->scripts->Ids(), std::vector<uint32_t>{vesk::events::PlayerDeath});
            const EventArguments& arguments = services->scripts->fired[0].arguments;
            EXPECT_EQ(Entity(Argument(arguments, "player")), alice.player);
            EXPECT_EQ(std::get<double>(Argument(arguments, "reason")), c.reason);
            EXPECT_EQ(Entity(Argument(arguments, "killer")), c.killedByBob ? bob.player : nullptr);
        }
    }

    TEST_F(PlayerDeathTest, OnlyThePlayerItselfCanReportItsDeath)
    {
        // Bob's false report comes first on his connection; his own death
        // after it shows that both were handled.
        Report(bob, *alice.player, ExpectedBits().U32(2).U32(bob.player->GetId()));
        Report(bob, *bob.player, ExpectedBits().U32(1));
        AwaitDeaths(1);
        // Pumps the full 100 ms, since the condition never holds, so a late event from the false
        // report would still be recorded before the count is checked.
        services->PumpUntil([] { return false; }, 100ms);
        ASSERT_EQ(services->scripts->fired.size(), 1u);
        EXPECT_EQ(Entity(Argument(services->scripts->fired[0].arguments, "player")), bob.player);
    }
}
