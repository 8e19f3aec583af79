#pragma once

#include "support/InProcessServer.h"
#include "support/LuaHarness.h"

#include "core/Server.h"
#include "scripting/Module.h"
#include "scripting/ScriptManager.h"

#include "world/Checkpoint.h"
#include "world/Player.h"
#include "world/StaticObject.h"
#include "world/UniqueId.h"
#include "world/Vehicle.h"
#include "world/World.h"

#include <boost/filesystem/operations.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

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

    // A whole server whose scripts folder holds the given files, loaded as
    // the server loads modules; a path that ends in "/" is an empty folder.
    struct LoadedModules : FreshIdPools
    {
        void Start(const std::map<std::string, std::string>& files, const std::string& extraConfig = "")
        {
            server = std::make_unique<InProcessServer>(extraConfig, std::vector<std::string>{},
                [&](InProcessServer& s) {
                    for (const auto& [path, text] : files)
                    {
                        if (path.back() == '/')
                            boost::filesystem::create_directories(
                                boost::filesystem::path(s.Dir().Path()) / "scripts" / path);
                        else
                            s.Dir().WriteFile("scripts/" + path, text);
                    }
                });
        }

        ScriptManager& Scripts() { return *server->GetServer().GetScriptManager(); }

        // The snippet's results in the module's state, as LuaHarness::Run
        // gives them.
        std::string RunIn(const std::string& module, const std::string& snippet)
        {
            auto found = Scripts().Find(module);
            return found ? RunLua(found->GetState(), snippet) : "no module " + module;
        }

        std::unique_ptr<InProcessServer> server;
    };
}
