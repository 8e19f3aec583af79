// How the load bot reads what it receives: the entries of player update
// messages, including cut and hostile ones, and the sorting of messages by
// kind.
#include "lib/ReceiveTally.h"
#include "lib/RpcClient.h"

#include "net/RpcIds.h"
#include "net/packets/PlayerJoin.h"
#include "net/packets/SyncPackets.h"
#include "support/ReceivedMessages.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vesk;
using vesk::tools::ReadUpdate;
using vesk::tools::ReceivedMessage;
using vesk::tools::ReceiveTally;
using vesk::tools::UpdateContents;

namespace
{
    using Bytes = std::vector<uint8_t>;

    // A passenger entry for player 7 in vehicle 3, seat 1, health 1.0,
    // spelled out: id 136, u32 player, u32 vehicle, byte seat, five clear
    // transform bits, u16 health 0xFFFF, padded to a byte: 21 bits in 3 bytes.
    const Bytes PassengerEntry = {136, 0, 0, 0, 7, 0, 0, 0, 3, 1, 0x07, 0xFF, 0xF8};

    // An on-foot entry for player 9, written by the server's own serialiser.
    Bytes OnFootEntry()
    {
        packets::OnFootSyncPacket packet;
        packet.hasPlayerId = true;
        packet.playerId = 9;
        packet.body.transform.position = Vector3(1.0f, 2.0f, 3.0f);
        packet.body.health = 100.0f;
        packet.body.keys.values[4] = 0x0102;
        // Only the bytes the serialiser used are copied, so the entry ends on a byte boundary like
        // the hand-written passenger entry.
        RakNet::BitStream stream;
        packet.Serialize(stream);
        return Bytes(stream.GetData(), stream.GetData() + stream.GetNumberOfBytesUsed());
    }

    Bytes Update(uint16_t count, const std::vector<Bytes>& entries)
    {
        // The header is id 139 and then the count as a big-endian u16, so a count of 2 gives {139,
        // 0, 2}. The count is never checked against the entries appended, which lets a case claim
        // more entries than it sends.
        Bytes message = {139, static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
        for (const Bytes& entry : entries)
            message.insert(message.end(), entry.begin(), entry.end());
        return message;
    }

    // Wraps the support helper so the tally sees these bytes as an ordinary received message.
    ReceivedMessage Decoded(const Bytes& bytes)
    {
        return vesk::test::Received(bytes);
    }

    // A null arguments stream gives an RPC that carries only its id and network id.
    ReceivedMessage Rpc(uint32_t rpcId, const RakNet::BitStream* arguments, RakNet::NetworkID networkId = 0)
    {
        return vesk::test::ReceivedRpc(rpcId, arguments, networkId);
    }
}

TEST(ReadUpdate, EntriesFollowEachOtherOnByteBoundaries)
{
    // The passenger entry takes 13 bytes, so the on-foot entry starts at offset 3 + 13 = 16.
    // Reading player 9 there shows that the reader moved past the passenger entry's 21 bits to the
    // next whole byte.
    const Bytes message = Update(2, {PassengerEntry, OnFootEntry()});
    const UpdateContents contents = ReadUpdate(message.data(), message.size());
    EXPECT_TRUE(contents.complete);
    EXPECT_EQ(contents.count, 2u);
    ASSERT_EQ(contents.entries.size(), 2u);
    EXPECT_EQ(contents.entries[0].kind, 136);
    EXPECT_EQ(contents.entries[0].playerId, 7u);
    // 135 is the kind the on-foot serialiser writes first; the reader passes it through as the
    // entry's kind.
    EXPECT_EQ(contents.entries[1].kind, 135);
    EXPECT_EQ(contents.entries[1].playerId, 9u);
}

TEST(ReadUpdate, StopsAtWhatCannotBeAnEntry)
{
    const Bytes onFoot = OnFootEntry();
    // Dropping the last two bytes leaves too little data for a whole on-foot entry.
    const Bytes cutOnFoot(onFoot.begin(), onFoot.end() - 2);
    struct Case
    {
        const char* what;
        Bytes message;
        size_t entries;
        bool complete;
    };
    // Each case gives how many entries are read before reading stops, and whether the count was
    // met. An empty update is complete, and a huge count stops at the end of the data rather than
    // reading past it. An entry whose kind is 139 stops the read, so an update nested inside an
    // update is not followed.
    const Case cases[] = {
        {"no entries", Update(0, {}), 0, true},
        {"more counted than sent", Update(3, {PassengerEntry, PassengerEntry}), 2, false},
        {"unknown kind", Update(2, {PassengerEntry, {0x90, 0, 0, 0, 1}}), 1, false},
        {"kind of the update itself", Update(1, {{139, 0, 1, 136}}), 0, false},
        {"entry cut short", Update(2, {PassengerEntry, cutOnFoot}), 1, false},
        {"header cut short", {139, 0}, 0, false},
        {"another message", {140, 0, 1, 136}, 0, false},
        {"a huge count", Update(0xFFFF, {PassengerEntry}), 1, false},
    };
    for (const Case& c : cases)
    {
        const UpdateContents contents = ReadUpdate(c.message.data(), c.message.size());
        EXPECT_EQ(contents.entries.size(), c.entries) << c.what;
        EXPECT_EQ(contents.complete, c.complete) << c.what;
    }
}

TEST(ReceiveTally, SortsMessagesByKindWithTheirBytesAndPlayers)
{
    packets::PlayerJoin join;
    join.id = 5;
    join.name = "Alice";
    join.networkId = 77;
    RakNet::BitStream joinArguments;
    join.Serialize(joinArguments);
    packets::PlayerQuit quit;
    quit.id = 5;
    RakNet::BitStream quitArguments;
    quit.Serialize(quitArguments);
    RakNet::BitStream rates;
    for (uint32_t rate : {75u, 60u, 1000u, 250u, 350u})
        rates.Write(rate);

    const Bytes update = Update(2, {PassengerEntry, OnFootEntry()});
    ReceiveTally tally;
    // This update counts 2 entries but carries 1. It is the one malformed update, yet its
    // passenger entry still adds to the entries and players.
    tally.Add(Decoded(update));
    tally.Add(Decoded(Update(2, {PassengerEntry})));
    tally.Add(Rpc(rpcs::PlayerJoinRpc, &joinArguments));
    tally.Add(Rpc(rpcs::PlayerQuitRpc, &quitArguments));
    // Spawn and despawn carry no arguments; only network id 77 is passed, the same one the join
    // named.
    tally.Add(Rpc(rpcs::AgentSpawnRpc, nullptr, 77));
    tally.Add(Rpc(rpcs::AgentDespawnRpc, nullptr, 77));
    tally.Add(Rpc(rpcs::SyncRatesRpc, &rates));
    // An RPC id the tally does not sort lands in other.
    tally.Add(Rpc(rpcs::TimeSyncRpc, nullptr));

    EXPECT_EQ(tally.all.messages, 8u);
    EXPECT_EQ(tally.updates.messages, 2u);
    // The byte total covers both updates whole, headers included: the first update's size, plus
    // the 3-byte header and single entry of the second.
    EXPECT_EQ(tally.updates.bytes, update.size() + 3 + PassengerEntry.size());
    // The cut second update still counts the entry it holds.
    EXPECT_EQ(tally.updateEntries, 3u);
    // Per these counts, the on-foot entry is tallied at index 1 and the two passenger entries at
    // index 2.
    EXPECT_EQ(tally.entriesByKind[1], 1u);
    EXPECT_EQ(tally.entriesByKind[2], 2u);
    EXPECT_EQ(tally.malformedUpdates, 1u);
    // Player 7 appears in both updates, but the set holds it once.
    EXPECT_EQ(tally.updatedIds, (std::set<uint32_t>{7, 9}));
    EXPECT_EQ(tally.joins.messages, 1u);
    EXPECT_EQ(tally.joinedIds, std::set<uint32_t>{5});
    EXPECT_EQ(tally.quits.messages, 1u);
    EXPECT_EQ(tally.quitIds, std::set<uint32_t>{5});
    EXPECT_EQ(tally.spawns.messages, 1u);
    // Only the spawn records its network id; the despawn adds to its own message count alone.
    EXPECT_EQ(tally.spawnedNetworkIds, std::set<uint64_t>{77});
    EXPECT_EQ(tally.despawns.messages, 1u);
    EXPECT_EQ(tally.syncRates.messages, 1u);
    EXPECT_EQ(tally.other.messages, 1u);
}
