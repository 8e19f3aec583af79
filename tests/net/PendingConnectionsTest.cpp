// Connections that have not joined: how many one address may hold, and the
// deadline by which each must join.
#include "net/PendingConnections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
    using namespace std::chrono_literals;
    using vesk::PendingConnections;
    using Clock = PendingConnections::Clock;

    RakNet::RakNetGUID Guid(uint64_t value)
    {
        return RakNet::RakNetGUID(value);
    }

    RakNet::SystemAddress Address(const char* host, uint16_t port)
    {
        return RakNet::SystemAddress(host, port);
    }

    // Sorts the guid values so that comparisons do not depend on the order in which Expire returns
    // connections.
    std::vector<uint64_t> Guids(const std::vector<PendingConnections::Connection>& connections)
    {
        std::vector<uint64_t> guids;
        for (const auto& connection : connections)
            guids.push_back(connection.guid.g);
        std::sort(guids.begin(), guids.end());
        return guids;
    }

    // The table expects a quarter of maxPlayers, rounded down, held between 1 and 8. So 7 gives 1,
    // 31 gives 7, and 50 gives 12, which is held to 8.
    TEST(PendingConnections, PerAddressLimitIsAQuarterOfTheSlotsBetweenOneAndEight)
    {
        const struct
        {
            uint32_t maxPlayers;
            uint32_t limit;
        } cases[] = {{0, 1}, {1, 1}, {7, 1}, {8, 2}, {12, 3}, {31, 7}, {32, 8}, {50, 8}, {5000, 8}, {65535, 8}};
        for (const auto& c : cases)
            EXPECT_EQ(PendingConnections::PerAddressLimit(c.maxPlayers), c.limit) << c.maxPlayers;
    }

    TEST(PendingConnections, AnAddressHoldsItsLimitWhateverThePortAndOthersAreNotCharged)
    {
        // The first argument is the per-address limit (compare PerAddressLimit(50) below), and the
        // second is the time each connection has to join.
        PendingConnections pending(3, 30s);
        const Clock::time_point now = Clock::now();
        for (uint64_t i = 0; i < 3; ++i)
            EXPECT_TRUE(pending.Add(Guid(i + 1), Address("10.0.0.1", static_cast<uint16_t>(5000 + i)), now));
        // A fourth connection from the same host is refused even on a new port. Contains shows
        // that the refused guid is not kept.
        EXPECT_FALSE(pending.Add(Guid(10), Address("10.0.0.1", 6000), now));
        EXPECT_FALSE(pending.Contains(Guid(10)));
        EXPECT_TRUE(pending.Add(Guid(11), Address("10.0.0.2", 5000), now));
        EXPECT_EQ(pending.Count(), 4u);

        // One that goes (joined or disconnected) makes room for another.
        pending.Remove(Guid(2));
        EXPECT_TRUE(pending.Add(Guid(12), Address("10.0.0.1", 6001), now));
        EXPECT_FALSE(pending.Add(Guid(13), Address("10.0.0.1", 6002), now));
    }

    TEST(PendingConnections, ManyPlayersBehindOneAddressJoinOneAfterAnother)
    {
        // The limit here is 8, but each guid is removed before the next is added, so all 40 from
        // one host fit. The 2 s steps stay within the 30 s deadline.
        PendingConnections pending(PendingConnections::PerAddressLimit(50), 30s);
        Clock::time_point now = Clock::now();
        for (uint64_t i = 1; i <= 40; ++i)
        {
            ASSERT_TRUE(pending.Add(Guid(i), Address("192.168.1.20", static_cast<uint16_t>(4000 + i)), now)) << i;
            now += 2s;
            pending.Remove(Guid(i));
        }
        EXPECT_EQ(pending.Count(), 0u);
    }

    TEST(PendingConnections, ConnectionsPastTheDeadlineExpireOnceAndFreeTheirPlace)
    {
        PendingConnections pending(2, 30s);
        const Clock::time_point start = Clock::now();
        ASSERT_TRUE(pending.Add(Guid(1), Address("10.0.0.1", 1), start));
        ASSERT_TRUE(pending.Add(Guid(2), Address("10.0.0.1", 2), start + 10s));
        ASSERT_TRUE(pending.Add(Guid(3), Address("10.0.0.3", 3), start + 10s));

        // Guid 1, added at start, expires exactly at start + 30 s and not 1 ms before, so the
        // deadline is inclusive.
        EXPECT_TRUE(pending.Expire(start + 30s - 1ms).empty());
        const auto expired = pending.Expire(start + 30s);
        EXPECT_EQ(Guids(expired), std::vector<uint64_t>{1});
        ASSERT_EQ(expired.size(), 1u);
        EXPECT_EQ(std::string(expired[0].address.ToString(true, ':')), "10.0.0.1:1");
        // An expired connection is reported once and then gone.
        EXPECT_TRUE(pending.Expire(start + 31s).empty());

        EXPECT_TRUE(pending.Add(Guid(4), Address("10.0.0.1", 4), start + 31s));
        // Guids 2 and 3 were added at 10 s, so their deadline is 40 s. Guid 4 (31 s) lasts until
        // 61 s and is the one left.
        EXPECT_EQ(Guids(pending.Expire(start + 45s)), (std::vector<uint64_t>{2, 3}));
        EXPECT_EQ(pending.Count(), 1u);
    }

    TEST(PendingConnections, AGuidAddedAgainOrRemovedTwiceIsCountedOnce)
    {
        PendingConnections pending(2, 30s);
        const Clock::time_point now = Clock::now();
        ASSERT_TRUE(pending.Add(Guid(1), Address("10.0.0.1", 1), now));
        // Adding guid 1 again, even on another port, takes no second place, so guid 2 still fits
        // and Count is 2.
        ASSERT_TRUE(pending.Add(Guid(1), Address("10.0.0.1", 2), now));
        ASSERT_TRUE(pending.Add(Guid(2), Address("10.0.0.1", 3), now));
        EXPECT_EQ(pending.Count(), 2u);

        pending.Remove(Guid(1));
        pending.Remove(Guid(1));
        pending.Remove(Guid(99));
        // A second removal of guid 1 and removing the unknown guid 99 change nothing. Guid 3 takes
        // the one freed place, and guid 4 is refused.
        EXPECT_TRUE(pending.Add(Guid(3), Address("10.0.0.1", 4), now));
        EXPECT_FALSE(pending.Add(Guid(4), Address("10.0.0.1", 5), now));
    }
}
