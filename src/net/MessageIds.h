#pragma once

#include <cstdint>

// First bytes of the raw messages the server reads or writes. The low ids are
// the network library's own; 134 and up are ours.
namespace vesk::packets
{
    constexpr uint8_t NewIncomingConnectionId = 19;
    constexpr uint8_t DisconnectionNotificationId = 21;
    constexpr uint8_t ConnectionLostId = 22;
    constexpr uint8_t TimeStampId = 27;
    constexpr uint8_t RpcErrorId = 73;
    constexpr uint8_t RpcFrameId = 74;

    constexpr uint8_t VehicleSyncId = 134;
    constexpr uint8_t OnFootSyncId = 135;
    constexpr uint8_t PassengerSyncId = 136;
    constexpr uint8_t MountedGunSyncId = 137;
    constexpr uint8_t StuntPositionSyncId = 138;
    constexpr uint8_t PlayerUpdateId = 139;
    constexpr uint8_t KickNoticeId = 140;
    constexpr uint8_t BanNoticeId = 141;
}
