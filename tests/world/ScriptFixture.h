#pragma once

#include "support/LuaHarness.h"

#include "world/Checkpoint.h"
#include "world/Player.h"
#include "world/StaticObject.h"
#include "world/UniqueId.h"
#include "world/Vehicle.h"
#include "world/World.h"

#include <string>

namespace vesk::test
{
    // Ids from 0 in every test, whatever earlier tests of the process made.
    struct FreshIdPools
    {
        FreshIdPools()
        {
            UniqueId<World>::Pool() = IdPool();
            UniqueId<entities::Player>::Pool() = IdPool();
            UniqueId<entities::Vehicle>::Pool() = IdPool();
            UniqueId<entities::Checkpoint>::Pool() = IdPool();
            UniqueId<entities::StaticObject>::Pool() = IdPool();
        }
    };

    // A module state of a whole in-process server, with ids from 0.
    struct ScriptFixture : FreshIdPools
    {
        explicit ScriptFixture(const std::string& extraConfig = "") : harness(extraConfig) {}

        // The number of entities a Server walk yields, as script text.
        static std::string Count(const std::string& walk)
        {
            return "local n = 0 for _ in " + walk + " do n = n + 1 end return n";
        }

        LuaHarness harness;
    };
}
