#pragma once

#include <cstdint>

// Ids of the RPCs that concern the whole server: sent by NetGame or addressed
// to network id 0.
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
    constexpr uint32_t EnterVehicleRequestRpc = 0x7E8CEDBF;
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

    // Client to server (the chat id is also the relayed chat line).
    constexpr uint32_t RequestJoinRpc = 0x3C1660BE;
    constexpr uint32_t ChatRpc = 0x3B2310F2;
    constexpr uint32_t ClientNetworkEventRpc = 0x53F29308;
    constexpr uint32_t ClientModuleLoadedRpc = 0x16AABDC9;
    // Addressed to the dying player's network id.
    constexpr uint32_t DeathRpc = 0xE266B4E0;
}
