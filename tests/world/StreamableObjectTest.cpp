/*
 * Checks a streamable object's defaults, its squared stream distance, the paired stream sets
 * between a viewer and an object, and how SetWorld and LeaveWorld list an object in a World's
 * per-type sets. Objects come from MakeEntity, and their streamedIn and streamedOut lists record
 * the stream calls they receive. Worlds are built with null arguments, so only their object lists
 * are exercised.
 */
#include "world/StreamableObject.h"

#include "world/Fakes.h"
#include "world/World.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace
{
    using vesk::World;
    using vesk::entities::ObjectType;
    using vesk::entities::StreamableObject;
    using vesk::test::MakeEntity;

    TEST(StreamableObject, StartsEnabledWithoutWorldCellOrDistance)
    {
        auto object = MakeEntity();
        EXPECT_TRUE(object->GetEnabled());
        EXPECT_EQ(object->GetStreamDistance(), 0.0f);
        EXPECT_TRUE(object->GetWorld().expired());
        EXPECT_TRUE(object->GetCell().expired());
        EXPECT_EQ(object->GetCellId(), (vesk::CellID{0, 0}));
        EXPECT_TRUE(object->GetStreamedTo().empty());
        EXPECT_TRUE(object->GetStreamed().empty());
    }

    TEST(StreamableObject, StreamDistanceIsHeldSquared)
    {
        // The getter returns the square: 100 gives 10000, 500 gives 250000, and -3 gives 9, so a
        // negative distance ends up like its positive counterpart.
        const std::pair<float, float> cases[] = {{100.0f, 10000.0f}, {500.0f, 250000.0f}, {-3.0f, 9.0f}, {0.0f, 0.0f}};
        for (const auto& [distance, squared] : cases)
        {
            auto object = MakeEntity();
            object->SetStreamDistance(distance);
            EXPECT_EQ(object->GetStreamDistance(), squared) << distance;
        }
    }

    TEST(StreamableObject, StreamingInAndOutKeepsBothSetsInStepAndTellsTheEntity)
    {
        auto player = MakeEntity(ObjectType::Player);
        auto vehicle = MakeEntity(ObjectType::Vehicle);

        // Records the pair on both sides, the player's streamed objects and the vehicle's viewers.
        // Only the vehicle, the object streamed in, is told, with the player as viewer.
        StreamableObject::StreamInTo(player, vehicle);
        EXPECT_TRUE(player->IsStreamedTo(vehicle));
        EXPECT_EQ(vehicle->GetStreamedTo().count(player), 1u);
        ASSERT_EQ(vehicle->streamedIn.size(), 1u);
        EXPECT_EQ(vehicle->streamedIn[0], player);
        EXPECT_TRUE(player->streamedIn.empty());

        // Undoes both sides and tells the vehicle through streamedOut.
        StreamableObject::StreamOutFrom(player, vehicle);
        EXPECT_FALSE(player->IsStreamedTo(vehicle));
        EXPECT_TRUE(vehicle->GetStreamedTo().empty());
        ASSERT_EQ(vehicle->streamedOut.size(), 1u);
        EXPECT_EQ(vehicle->streamedOut[0], player);
    }

    TEST(StreamableObject, SetWorldListsTheObjectUnderItsTypeAndLeavesTheOldWorld)
    {
        struct Case
        {
            ObjectType type;
            // Pointer to the World getter for that type's set, called below as ((*world).*list)().
            const vesk::entities::WeakObjectSet& (World::*list)() const;
        };
        const Case cases[] = {
            {ObjectType::Vehicle, &World::GetVehicles},
            {ObjectType::Checkpoint, &World::GetCheckpoints},
            {ObjectType::StaticObject, &World::GetStaticObjects},
        };
        for (const auto& c : cases)
        {
            auto first = std::make_shared<World>(nullptr, nullptr);
            auto second = std::make_shared<World>(nullptr, nullptr);
            auto object = MakeEntity(c.type);

            // Each type lands in its own set of the world, checked through that case's getter.
            object->SetWorld(first);
            EXPECT_EQ(object->GetWorld().lock(), first);
            EXPECT_EQ(((*first).*c.list)().count(object), 1u);

            object->SetWorld(second);
            EXPECT_EQ(((*first).*c.list)().count(object), 0u);
            EXPECT_EQ(((*second).*c.list)().count(object), 1u);

            // The same world again: it leaves and comes back.
            object->SetWorld(second);
            // Setting the same world again still leaves exactly one entry.
            EXPECT_EQ(((*second).*c.list)().size(), 1u);
        }
    }

    TEST(StreamableObject, ObjectWithoutTypeTakesTheWorldButIsListedNowhere)
    {
        auto world = std::make_shared<World>(nullptr, nullptr);
        auto object = MakeEntity(ObjectType::None);
        // With type None, the object takes the world but none of the four sets lists it.
        object->SetWorld(world);
        EXPECT_EQ(object->GetWorld().lock(), world);
        EXPECT_TRUE(world->GetPlayers().empty());
        EXPECT_TRUE(world->GetVehicles().empty());
        EXPECT_TRUE(world->GetCheckpoints().empty());
        EXPECT_TRUE(world->GetStaticObjects().empty());
    }

    TEST(StreamableObject, SetWorldWithAGoneWorldThrowsAndKeepsTheOldOne)
    {
        auto home = std::make_shared<World>(nullptr, nullptr);
        auto object = MakeEntity(ObjectType::StaticObject);
        object->SetWorld(home);

        // The only owner is a temporary, so gone has already expired. The loop also tries an empty
        // weak_ptr, and both must throw while leaving the object listed in home.
        std::weak_ptr<World> gone = std::make_shared<World>(nullptr, nullptr);
        for (const std::weak_ptr<World>& target : {gone, std::weak_ptr<World>()})
        {
            try
            {
                object->SetWorld(target);
                FAIL() << "no error";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_EQ(std::string(e.what()), "StreamableObject::SetWorld received expired world!");
            }
            EXPECT_EQ(object->GetWorld().lock(), home);
            EXPECT_EQ(home->GetStaticObjects().count(object), 1u);
        }
    }

    TEST(StreamableObject, LeaveWorldUnlistsButKeepsTheWorld)
    {
        auto world = std::make_shared<World>(nullptr, nullptr);
        auto object = MakeEntity(ObjectType::Checkpoint);
        object->SetWorld(world);
        // Unlists the object from the world's set but keeps the object's link to the world.
        object->LeaveWorld();
        EXPECT_TRUE(world->GetCheckpoints().empty());
        EXPECT_EQ(object->GetWorld().lock(), world);
    }

    TEST(StreamableObject, DestroyedObjectIsNoLongerListedByItsWorld)
    {
        auto world = std::make_shared<World>(nullptr, nullptr);
        auto kept = MakeEntity(ObjectType::Vehicle);
        auto dropped = MakeEntity(ObjectType::Vehicle);
        kept->SetWorld(world);
        dropped->SetWorld(world);

        // Dropping the last owner of one vehicle leaves the world's weak set with only the other
        // entry.
        dropped.reset();
        ASSERT_EQ(world->GetVehicles().size(), 1u);
        EXPECT_EQ(world->GetVehicles().begin()->lock(), kept);
    }
}
