#pragma once

#include <cstdint>

// Ids of the RPCs between server and clients: those of the whole server (sent
// by NetGame or addressed to network id 0) and those of the entities.
namespace vesk::rpcs
{
    // Server to client.
    constexpr uint32_t SyncRatesRpc = 0x2AA1560C;
    constexpr uint32_t KickRpc = 0x292751A2;
    constexpr uint32_t ChatMessageRpc = 0xB199C3A6;
    constexpr uint32_t ClientScriptFilesRpc = 0x073EDBB7;
    constexpr uint32_t ModuleUnloadedRpc = 0x37360BDC;
    constexpr uint32_t WeatherSeverityRpc = 0x5FE1D2B4;
    constexpr uint32_t MoneyRpc = 0x3B987E46;
    constexpr uint32_t EnableCollisionGroupRpc = 0xFD9D10FC;
    constexpr uint32_t DisableCollisionGroupRpc = 0x8DBE2006;
    constexpr uint32_t InitRpc = 0x397D2146;
    constexpr uint32_t ModulesReadyRpc = 0xF595E294;
    constexpr uint32_t PlayerJoinRpc = 0x33D23CFD;
    constexpr uint32_t PlayerQuitRpc = 0x0A97E8CD;
    constexpr uint32_t PlayerValuesRpc = 0x3C96C01D;
    constexpr uint32_t PlayerWorldRpc = 0x8BFE33A2;
    constexpr uint32_t PlayerTransformRpc = 0x8C66F42F;
    constexpr uint32_t PlayerHealthRpc = 0xBB6314E7;
    constexpr uint32_t PlayerColourRpc = 0x106C3B69;
    // Sent by the player's own network object.
    constexpr uint32_t AgentSpawnRpc = 0xAEE04210;
    constexpr uint32_t AgentDespawnRpc = 0x5ED9662F;
    constexpr uint32_t TextMessageRpc = 0x002AA741;
    constexpr uint32_t TimeSyncRpc = 0x10DA7F8A;
    constexpr uint32_t PlayerModelRpc = 0xCAFA667F;
    constexpr uint32_t GiveWeaponRpc = 0x003321FC;
    constexpr uint32_t ClearInventoryRpc = 0xD582802E;
    constexpr uint32_t AutoAimRpc = 0x80B6B419;
    constexpr uint32_t PlayerNetworkValueRpc = 0x039E5939;

    // Entities, server to client. The spawn and despawn calls go through
    // NetGame; the rest from the entity's own network object.
    constexpr uint32_t CheckpointSpawnRpc = 0x6CA9385A;
    constexpr uint32_t CheckpointDespawnRpc = 0x20730004;
    constexpr uint32_t CheckpointRespawnRpc = 0x7953FE27;
    constexpr uint32_t StaticObjectSpawnRpc = 0x901BCA41;
    constexpr uint32_t StaticObjectDespawnRpc = 0xF99EF5E5;
    constexpr uint32_t StaticObjectRespawnRpc = 0x67D7C3BB;
    constexpr uint32_t StaticObjectTransformRpc = 0xD70231E5;
    constexpr uint32_t VehicleSpawnRpc = 0x1BAB1A4A;
    constexpr uint32_t VehicleDeleteRpc = 0xF8A419ED;
    constexpr uint32_t VehicleColoursRpc = 0x374644CE;
    constexpr uint32_t VehicleHealthRpc = 0xD656ED70;
    constexpr uint32_t VehicleMassRpc = 0x77F9AD93;
    constexpr uint32_t VehicleInvulnerableRpc = 0x47554EDB;
    constexpr uint32_t VehicleLinearVelocityRpc = 0x95DFEB8F;
    constexpr uint32_t VehicleAngularVelocityRpc = 0xB2CC0CD5;
    constexpr uint32_t VehicleTransformRpc = 0x9AE8D94D;

    // A player's seats in vehicles. The request goes through NetGame to the
    // player; the others from the player's object to the players around.
    constexpr uint32_t EnterVehicleRequestRpc = 0x7E8CEDBF;
    constexpr uint32_t PlayerEnteredVehicleRpc = 0x1C747DCC;
    constexpr uint32_t PlayerExitedVehicleRpc = 0x7C4F95C0;
    constexpr uint32_t PlayerEnteredMountedGunRpc = 0x35341F80;
    constexpr uint32_t PlayerExitedMountedGunRpc = 0xFE65038A;
    constexpr uint32_t PlayerEnteredStuntPosRpc = 0xF6F94C34;
    constexpr uint32_t PlayerExitedStuntPosRpc = 0x7B090DD5;

    // Client to server (the chat id is also the relayed chat line).
    constexpr uint32_t RequestJoinRpc = 0x3C1660BE;
    constexpr uint32_t ChatRpc = 0x3B2310F2;
    constexpr uint32_t ClientNetworkEventRpc = 0x53F29308;
    constexpr uint32_t ClientModuleLoadedRpc = 0x16AABDC9;
    // Addressed to the dying player's network id.
    constexpr uint32_t DeathRpc = 0xE266B4E0;

    // Addressed to a checkpoint.
    constexpr uint32_t EnterCheckpointRpc = 0xAB47B560;
    constexpr uint32_t ExitCheckpointRpc = 0x56600CC9;
    // Addressed to a vehicle.
    constexpr uint32_t EnterVehicleRpc = 0x5BE72C6A;
    constexpr uint32_t ExitVehicleRpc = 0xCFFF50A8;
    constexpr uint32_t EnterMountedGunRpc = 0xEB36E103;
    constexpr uint32_t ExitMountedGunRpc = 0x0C95093F;
    constexpr uint32_t EnterStuntPosRpc = 0x3A0199DC;
    constexpr uint32_t ExitStuntPosRpc = 0x38A4A211;
}
