/*
 * Checks how UniqueId gives objects of a derived type ids from a pool held per type for the whole
 * process. Ids count up from zero or from the pool's given start, come back on destruction with
 * the most recently released first, and run out with a runtime_error instead of wrapping. Each
 * test assigns a fresh IdPool before making objects, so its numbers do not depend on earlier
 * tests.
 */
#include "world/UniqueId.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
    using vesk::IdPool;
    using vesk::UniqueId;

    // Every test gets types of its own and starts them with fresh pools, as a
    // new process would: the pools live for the whole process.
    template <int Tag>
    struct Probe : UniqueId<Probe<Tag>>
    {
    };

    // Keeps the ids in the vector's order, so comparing the result also checks the order in which
    // they were handed out.
    template <class T>
    std::vector<uint32_t> Ids(const std::vector<std::unique_ptr<T>>& objects)
    {
        std::vector<uint32_t> ids;
        for (const auto& object : objects)
            ids.push_back(object->GetId());
        return ids;
    }

    TEST(UniqueId, FirstObjectOfEachTypeGetsZeroAndTypesDoNotShareIds)
    {
        UniqueId<Probe<1>>::Pool() = IdPool();
        UniqueId<Probe<2>>::Pool() = IdPool();
        auto first = std::make_unique<Probe<1>>();
        auto second = std::make_unique<Probe<1>>();
        auto other = std::make_unique<Probe<2>>();
        EXPECT_EQ(first->GetId(), 0u);
        EXPECT_EQ(second->GetId(), 1u);
        EXPECT_EQ(other->GetId(), 0u);

        // Releasing ids of one type leaves the next id of the other alone.
        first.reset();
        second.reset();
        // Probe<1>'s ids 0 and 1 are back in its pool, yet a new Probe<2> still gets 1, the id
        // after other's.
        EXPECT_EQ(Probe<2>().GetId(), 1u);
    }

    TEST(UniqueId, ReleasedIdsComeBackMostRecentlyReleasedFirstBeforeFreshOnes)
    {
        struct Case
        {
            int live;                       // objects made first, ids 0..live-1
            std::vector<int> releaseOrder;  // indexes destroyed, in order
            std::vector<uint32_t> next;     // ids of the objects made afterwards
        };
        // First case worked through: ids 0, 1 and 2 are made, then 1 and 2 are released in that
        // order. The next three objects get 2 (the last released), then 1, then the fresh 3.
        const Case cases[] = {
            {3, {1, 2}, {2, 1, 3}},
            {4, {3, 1}, {1, 3, 4}},
            {2, {0, 1}, {1, 0, 2}},
            {2, {}, {2, 3}},
        };
        int tag = 0;
        for (const auto& c : cases)
        {
            // Every case uses the same type, so its pool is reset each time for ids to start at 0.
            UniqueId<Probe<3>>::Pool() = IdPool();
            std::vector<std::unique_ptr<Probe<3>>> objects;
            for (int i = 0; i < c.live; ++i)
                objects.push_back(std::make_unique<Probe<3>>());
            for (int index : c.releaseOrder)
                objects[index].reset();

            std::vector<std::unique_ptr<Probe<3>>> made;
            for (size_t i = 0; i < c.next.size(); ++i)
                made.push_back(std::make_unique<Probe<3>>());
            EXPECT_EQ(Ids(made), c.next) << "case " << tag;
            ++tag;
        }
    }

    TEST(UniqueId, ExhaustedPoolThrowsUntilAnIdIsReleasedAndNeverWraps)
    {
        UniqueId<Probe<4>>::Pool() = IdPool(0xFFFFFFFD);

        auto last = std::make_unique<Probe<4>>();
        EXPECT_EQ(last->GetId(), 0xFFFFFFFDu);

        // Three refusals in a row show that a refusal uses nothing up and that the pool stays at
        // its limit instead of wrapping to 0.
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            try
            {
                Probe<4> refused;
                FAIL() << "issued " << refused.GetId();
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_EQ(std::string(e.what()), "Ran out of entity ids");
            }
        }

        // Releasing the one live id lets it be issued again, and the pool is exhausted again right
        // after.
        last.reset();
        auto reused = std::make_unique<Probe<4>>();
        EXPECT_EQ(reused->GetId(), 0xFFFFFFFDu);
        EXPECT_THROW(Probe<4>(), std::runtime_error);
    }

    TEST(UniqueId, NeitherOfTheTwoTopIdsIsEverIssued)
    {
        for (uint32_t next : {0xFFFFFFFEu, 0xFFFFFFFFu})
        {
            IdPool pool(next);
            EXPECT_THROW(pool.Allocate(), std::runtime_error) << next;
            EXPECT_THROW(pool.Allocate(), std::runtime_error) << next;
            // Released ids are served even when fresh ones have run out, and 7 was never allocated
            // from this pool.
            pool.Release(7);
            EXPECT_EQ(pool.Allocate(), 7u);
        }
    }

    TEST(UniqueId, ConstructorThatFailsGivesItsIdBack)
    {
        struct Failing : UniqueId<Failing>
        {
            explicit Failing(bool fail)
            {
                if (fail)
                    throw std::runtime_error("refused");
            }
        };
        // Failing's pool is not reset, so ids are checked against kept. Each failed construction
        // gives its id back as the base is destroyed, so Failing(false) gets kept + 1 and not kept
        // + 3.
        Failing kept(false);
        EXPECT_THROW(Failing(true), std::runtime_error);
        EXPECT_THROW(Failing(true), std::runtime_error);
        EXPECT_EQ(Failing(false).GetId(), kept.GetId() + 1);
    }
}
