#include "world/ObjectRefSet.h"

#include "world/Fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace
{
    using vesk::entities::ObjectRefSet;
    using vesk::entities::StreamableObject;
    using vesk::test::MakeEntity;

    using Reference = std::set<std::weak_ptr<StreamableObject>, std::owner_less<std::weak_ptr<StreamableObject>>>;

    bool SameObject(const std::weak_ptr<StreamableObject>& a, const std::weak_ptr<StreamableObject>& b)
    {
        return !a.owner_before(b) && !b.owner_before(a);
    }

    // The set must behave as a tree set of weak references under owner_less:
    // the same answers to every insert, erase and count, and the same order.
    void ExpectSameAs(const Reference& reference, const ObjectRefSet& set, const char* when)
    {
        ASSERT_EQ(set.size(), reference.size()) << when;
        auto expected = reference.begin();
        for (const auto& entry : set)
        {
            EXPECT_TRUE(SameObject(entry.ref, *expected)) << when;
            if (auto object = expected->lock())
                EXPECT_EQ(entry.get(), object.get()) << when;
            else
                EXPECT_EQ(entry.get(), nullptr) << when;
            ++expected;
        }
    }

    // Runs of insertions in identity order (a pass's stream-ins), in reverse
    // order and at random, checked or not, among erasures and look-ups, with objects going
    // away on the way: each answer is checked against the tree set.
    TEST(ObjectRefSet, AnswersAndOrdersLikeATreeSetOfWeakReferences)
    {
        std::mt19937 random(7);
        std::vector<std::shared_ptr<StreamableObject>> living;
        for (int i = 0; i < 60; ++i)
            living.push_back(MakeEntity());
        const std::vector<std::weak_ptr<StreamableObject>> references(living.begin(), living.end());

        ObjectRefSet set;
        Reference reference;
        auto pick = [&](std::size_t count) {
            std::vector<std::shared_ptr<StreamableObject>> picked;
            std::sample(living.begin(), living.end(), std::back_inserter(picked), count, random);
            std::sort(picked.begin(), picked.end(), std::owner_less<std::shared_ptr<StreamableObject>>());
            return picked;
        };

        for (int round = 0; round < 200; ++round)
        {
            std::vector<std::shared_ptr<StreamableObject>> picked = pick(1 + random() % 12);
            switch (round % 4)
            {
            case 0:
                break;
            case 1:
                std::reverse(picked.begin(), picked.end());
                break;
            default:
                std::shuffle(picked.begin(), picked.end(), random);
                break;
            }
            // Inserted while nothing reads the set, as stream-ins are; every
            // third round added unchecked, as an object's viewers are.
            for (const auto& object : picked)
            {
                if (round % 3 == 2)
                {
                    set.add(object);
                    reference.insert(object);
                }
                else
                {
                    EXPECT_EQ(set.insert(object), reference.insert(object).second) << round;
                }
            }

            for (const auto& weak : references)
            {
                if (random() % 8 == 0)
                    EXPECT_EQ(set.count(weak), reference.count(weak)) << round;
                if (random() % 10 == 0)
                    EXPECT_EQ(set.erase(weak), reference.erase(weak)) << round;
            }
            if (round % 25 == 24 && living.size() > 10)
            {
                // One goes away: its entry stays and is still found.
                living.erase(living.begin() + static_cast<std::ptrdiff_t>(random() % living.size()));
            }
            ExpectSameAs(reference, set, "after a round");
        }
    }

    TEST(ObjectRefSet, AnObjectInsertedAgainBeforeTheSetIsReadIsNotAddedTwice)
    {
        std::vector<std::shared_ptr<StreamableObject>> objects = {MakeEntity(), MakeEntity(), MakeEntity()};
        std::sort(objects.begin(), objects.end(), std::owner_less<std::shared_ptr<StreamableObject>>());
        ObjectRefSet set;
        EXPECT_TRUE(set.insert(objects[2]));
        // Before the last entry: these wait to be merged.
        EXPECT_TRUE(set.insert(objects[0]));
        EXPECT_TRUE(set.insert(objects[1]));
        EXPECT_FALSE(set.insert(objects[2]));
        EXPECT_FALSE(set.insert(objects[1]));
        EXPECT_FALSE(set.insert(objects[0]));
        EXPECT_EQ(set.size(), 3u);
        std::vector<StreamableObject*> order;
        for (const auto& entry : set)
            order.push_back(entry.get());
        EXPECT_EQ(order, (std::vector<StreamableObject*>{objects[0].get(), objects[1].get(), objects[2].get()}));
    }

    // Additions wait unchecked until the next read; erasures are marks until
    // the next walk. Each step meets what the one before left waiting.
    TEST(ObjectRefSet, AdditionsAndErasuresWaitingToBeTidiedAnswerAsDone)
    {
        std::vector<std::shared_ptr<StreamableObject>> objects = {MakeEntity(), MakeEntity(), MakeEntity(), MakeEntity()};
        std::sort(objects.begin(), objects.end(), std::owner_less<std::shared_ptr<StreamableObject>>());
        const auto order = [](const ObjectRefSet& set) {
            std::vector<StreamableObject*> seen;
            for (const auto& entry : set)
                seen.push_back(entry.get());
            return seen;
        };
        ObjectRefSet set;
        set.add(objects[3]);
        set.add(objects[1]);
        set.add(objects[3]);
        EXPECT_FALSE(set.insert(objects[1])) << "added, not yet sorted";
        EXPECT_EQ(set.size(), 2u) << "added twice, held once";
        EXPECT_EQ(set.erase(objects[1]), 1u);
        EXPECT_EQ(set.erase(objects[1]), 0u) << "erased once";
        EXPECT_EQ(set.count(objects[1]), 0u);
        EXPECT_EQ(set.size(), 1u);
        set.add(objects[1]);
        EXPECT_EQ(set.count(objects[1]), 1u) << "added back over its erased entry";
        EXPECT_EQ(set.erase(objects[3]), 1u);
        EXPECT_TRUE(set.insert(objects[3])) << "inserted back over its erased entry";
        EXPECT_EQ(set.erase(objects[1]), 1u);
        EXPECT_TRUE(set.insert(objects[2]));
        set.add(objects[0]);
        EXPECT_EQ(order(set), (std::vector<StreamableObject*>{objects[0].get(), objects[2].get(), objects[3].get()}));
        EXPECT_EQ(set.size(), 3u);
        EXPECT_FALSE(set.empty());
        for (const auto& object : objects)
            set.erase(object);
        EXPECT_TRUE(set.empty());
        EXPECT_TRUE(order(set).empty());
    }
}
