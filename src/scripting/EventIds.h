/*
 * Names the server's own events by the 32-bit id that subscriptions are stored under.
 * BaseEventManager hashes a script's event name with the same Fnv1a32, so a handler that
 * subscribes to "PlayerJoin" lands in the list the server runs for events::PlayerJoin. A script
 * that fires one of these names through Events:Fire reaches the same handlers, because ids do not
 * record who fired.
 */
#pragma once

#include "shared/Fnv1a32.h"

#include <cstdint>

// The events the server fires into the script modules, addressed by the
// FNV-1a hash of their names.
namespace vesk::events
{
    // The ids are constexpr, so each is computed at compile time and can serve where a constant
    // expression is needed.
    constexpr uint32_t PreTick = util::Fnv1a32("PreTick");
    constexpr uint32_t PostTick = util::Fnv1a32("PostTick");
    constexpr uint32_t ServerStart = util::Fnv1a32("ServerStart");
    // ModulesLoad, unlike ModuleLoad below, has no note limiting it to one module.
    constexpr uint32_t ModulesLoad = util::Fnv1a32("ModulesLoad");
    // Fired into one module only.
    constexpr uint32_t ModuleLoad = util::Fnv1a32("ModuleLoad");
    constexpr uint32_t ModuleUnload = util::Fnv1a32("ModuleUnload");
    constexpr uint32_t ClientModuleLoad = util::Fnv1a32("ClientModuleLoad");

    // Renaming any of these changes its id, and every script subscribed under the old name
    // silently stops receiving the event.
    constexpr uint32_t PlayerJoin = util::Fnv1a32("PlayerJoin");
    constexpr uint32_t PlayerQuit = util::Fnv1a32("PlayerQuit");
    constexpr uint32_t PlayerAuthenticate = util::Fnv1a32("PlayerAuthenticate");
    constexpr uint32_t PlayerSpawn = util::Fnv1a32("PlayerSpawn");
    constexpr uint32_t PlayerDeath = util::Fnv1a32("PlayerDeath");
    constexpr uint32_t PlayerChat = util::Fnv1a32("PlayerChat");
    constexpr uint32_t PlayerStateChange = util::Fnv1a32("PlayerStateChange");
    constexpr uint32_t PlayerMoneyChange = util::Fnv1a32("PlayerMoneyChange");
    constexpr uint32_t PlayerWorldChange = util::Fnv1a32("PlayerWorldChange");
    constexpr uint32_t PlayerValueChange = util::Fnv1a32("PlayerValueChange");
    constexpr uint32_t PlayerNetworkValueChange = util::Fnv1a32("PlayerNetworkValueChange");

    // The string passed to Fnv1a32 is exactly the name scripts subscribe with, including its case;
    // "playerentervehicle" hashes to a different id.
    constexpr uint32_t PlayerEnterVehicle = util::Fnv1a32("PlayerEnterVehicle");
    constexpr uint32_t PlayerExitVehicle = util::Fnv1a32("PlayerExitVehicle");
    constexpr uint32_t PlayerEnterMG = util::Fnv1a32("PlayerEnterMG");
    constexpr uint32_t PlayerExitMG = util::Fnv1a32("PlayerExitMG");
    constexpr uint32_t PlayerEnterStunt = util::Fnv1a32("PlayerEnterStunt");
    constexpr uint32_t PlayerExitStunt = util::Fnv1a32("PlayerExitStunt");
    constexpr uint32_t PlayerEnterCheckpoint = util::Fnv1a32("PlayerEnterCheckpoint");
    constexpr uint32_t PlayerExitCheckpoint = util::Fnv1a32("PlayerExitCheckpoint");

    // The Entity events share the id space of the Player events, so no two names may hash alike;
    // the asserted values below are all distinct.
    constexpr uint32_t EntitySpawn = util::Fnv1a32("EntitySpawn");
    constexpr uint32_t EntityDespawn = util::Fnv1a32("EntityDespawn");
    constexpr uint32_t EntityRemove = util::Fnv1a32("EntityRemove");

    // Each assert pins an id to a fixed value. A change to a name or to Fnv1a32 then fails the
    // build instead of silently moving the event to another id.
    static_assert(PreTick == 0x82C399B3);
    static_assert(PostTick == 0x35E72996);
    static_assert(ServerStart == 0x058D68CA);
    static_assert(ModulesLoad == 0x156BA1E2);
    static_assert(ModuleLoad == 0x8AB72AE1);
    static_assert(ModuleUnload == 0xBA29637A);
    static_assert(ClientModuleLoad == 0x50ED5412);
    static_assert(PlayerJoin == 0x81A94DB0);
    static_assert(PlayerQuit == 0xE40EC3FF);
    static_assert(PlayerAuthenticate == 0x7EC9FF0D);
    static_assert(PlayerSpawn == 0x9A37F7EF);
    static_assert(PlayerDeath == 0x78FFFCE2);
    static_assert(PlayerChat == 0x74E16A56);
    static_assert(PlayerStateChange == 0x21DA8FED);
    static_assert(PlayerMoneyChange == 0x8A3D7254);
    static_assert(PlayerWorldChange == 0x4BF189B4);
    static_assert(PlayerValueChange == 0xE36E9771);
    static_assert(PlayerNetworkValueChange == 0x0E64D783);
    static_assert(PlayerEnterVehicle == 0xAFE2F52A);
    static_assert(PlayerExitVehicle == 0xDC041680);
    static_assert(PlayerEnterMG == 0xC82E7762);
    static_assert(PlayerExitMG == 0x3A2D4820);
    static_assert(PlayerEnterStunt == 0x27DE7186);
    static_assert(PlayerExitStunt == 0x91116004);
    static_assert(PlayerEnterCheckpoint == 0x4DF58CF8);
    static_assert(PlayerExitCheckpoint == 0x1EE2B75E);
    static_assert(EntitySpawn == 0xC4B91621);
    static_assert(EntityDespawn == 0x7AC0C260);
    static_assert(EntityRemove == 0xDDD4D2BE);
}
