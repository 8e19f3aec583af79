/*
 * Turns what the server sends into one-line text for the tools, and picks spawn and despawn events
 * out of it. DescribeMessage tries the join answers, chat lines, entity spawns and player moves in
 * that order, then a script message, and falls back to a generic line for an RPC frame, an RPC
 * error or any other message id, with its bytes in hex. RPC ids are named from a fixed table and
 * shown in hex when it lacks them. ReadSpawn and ReadDespawn read the same spawn and despawn
 * packets the text does, but return the kind of thing and its ids.
 */
#include "lib/MessageText.h"

#include "lib/JoinClient.h"
#include "lib/ScriptMessage.h"

#include "net/MessageIds.h"
#include "net/RpcIds.h"
#include "net/packets/AgentSpawnPacket.h"
#include "net/packets/EntityPackets.h"
#include "net/packets/VehiclePackets.h"
#include "net/RpcFrame.h"
#include "net/packets/WireFormat.h"
#include "shared/Printable.h"

#include <cstdio>
#include <sstream>
#include <utility>

namespace vesk::tools
{
    namespace
    {
        // RpcName searches this table from the top, so the first entry with a matching id names
        // it.
        constexpr std::pair<uint32_t, const char*> RpcNames[] = {
            {rpcs::SyncRatesRpc, "SyncRates"},
            {rpcs::KickRpc, "Kick"},
            {rpcs::ChatMessageRpc, "ChatMessage"},
            {rpcs::ClientScriptFilesRpc, "ClientScriptFiles"},
            {rpcs::ModuleUnloadedRpc, "ModuleUnloaded"},
            {rpcs::WeatherSeverityRpc, "WeatherSeverity"},
            {rpcs::MoneyRpc, "Money"},
            {rpcs::EnableCollisionGroupRpc, "EnableCollisionGroup"},
            {rpcs::DisableCollisionGroupRpc, "DisableCollisionGroup"},
            {rpcs::InitRpc, "Init"},
            {rpcs::ModulesReadyRpc, "ModulesReady"},
            {rpcs::PlayerJoinRpc, "PlayerJoin"},
            {rpcs::PlayerQuitRpc, "PlayerQuit"},
            {rpcs::PlayerValuesRpc, "PlayerValues"},
            {rpcs::PlayerWorldRpc, "PlayerWorld"},
            {rpcs::PlayerTransformRpc, "PlayerTransform"},
            {rpcs::PlayerHealthRpc, "PlayerHealth"},
            {rpcs::PlayerColourRpc, "PlayerColour"},
            {rpcs::AgentSpawnRpc, "AgentSpawn"},
            {rpcs::AgentDespawnRpc, "AgentDespawn"},
            {rpcs::TextMessageRpc, "TextMessage"},
            {rpcs::TimeSyncRpc, "TimeSync"},
            {rpcs::PlayerModelRpc, "PlayerModel"},
            {rpcs::GiveWeaponRpc, "GiveWeapon"},
            {rpcs::ClearInventoryRpc, "ClearInventory"},
            {rpcs::AutoAimRpc, "AutoAim"},
            {rpcs::PlayerNetworkValueRpc, "PlayerNetworkValue"},
            {rpcs::CheckpointSpawnRpc, "CheckpointSpawn"},
            {rpcs::CheckpointDespawnRpc, "CheckpointDespawn"},
            {rpcs::CheckpointRespawnRpc, "CheckpointRespawn"},
            {rpcs::StaticObjectSpawnRpc, "StaticObjectSpawn"},
            {rpcs::StaticObjectDespawnRpc, "StaticObjectDespawn"},
            {rpcs::StaticObjectRespawnRpc, "StaticObjectRespawn"},
            {rpcs::StaticObjectTransformRpc, "StaticObjectTransform"},
            {rpcs::VehicleSpawnRpc, "VehicleSpawn"},
            {rpcs::VehicleDeleteRpc, "VehicleDelete"},
            {rpcs::VehicleColoursRpc, "VehicleColours"},
            {rpcs::VehicleHealthRpc, "VehicleHealth"},
            {rpcs::VehicleMassRpc, "VehicleMass"},
            {rpcs::VehicleInvulnerableRpc, "VehicleInvulnerable"},
            {rpcs::VehicleLinearVelocityRpc, "VehicleLinearVelocity"},
            {rpcs::VehicleAngularVelocityRpc, "VehicleAngularVelocity"},
            {rpcs::VehicleTransformRpc, "VehicleTransform"},
            {rpcs::EnterVehicleRequestRpc, "EnterVehicleRequest"},
            {rpcs::PlayerEnteredVehicleRpc, "PlayerEnteredVehicle"},
            {rpcs::PlayerExitedVehicleRpc, "PlayerExitedVehicle"},
            {rpcs::PlayerEnteredMountedGunRpc, "PlayerEnteredMountedGun"},
            {rpcs::PlayerExitedMountedGunRpc, "PlayerExitedMountedGun"},
            {rpcs::PlayerEnteredStuntPosRpc, "PlayerEnteredStuntPos"},
            {rpcs::PlayerExitedStuntPosRpc, "PlayerExitedStuntPos"},
            {rpcs::RequestJoinRpc, "RequestJoin"},
            {rpcs::ChatRpc, "Chat"},
            {rpcs::ClientNetworkEventRpc, "ClientNetworkEvent"},
            {rpcs::ClientModuleLoadedRpc, "ClientModuleLoaded"},
            {rpcs::DeathRpc, "Death"},
            {rpcs::EnterCheckpointRpc, "EnterCheckpoint"},
            {rpcs::ExitCheckpointRpc, "ExitCheckpoint"},
            {rpcs::EnterVehicleRpc, "EnterVehicle"},
            {rpcs::ExitVehicleRpc, "ExitVehicle"},
            {rpcs::EnterMountedGunRpc, "EnterMountedGun"},
            {rpcs::ExitMountedGunRpc, "ExitMountedGun"},
            {rpcs::EnterStuntPosRpc, "EnterStuntPos"},
            {rpcs::ExitStuntPosRpc, "ExitStuntPos"},
        };

        // The components go through the stream's default formatting, as in "(1.5, 0, -3)".
        std::string Position(const Vector3& position)
        {
            std::ostringstream text;
            text << "(" << position.x() << ", " << position.y() << ", " << position.z() << ")";
            return text.str();
        }

        // Eight upper-case hex digits with leading zeros: 255 gives "0x000000FF". Unknown RPC ids
        // print through it as well.
        std::string Argb(uint32_t colour)
        {
            char text[16];
            std::snprintf(text, sizeof text, "0x%08X", colour);
            return text;
        }

        // The chat lines a client is shown: the relayed line of a player
        // ([u32 player id][text]), a server line ([text][u32 colour]) and a
        // text message ([text]).
        std::optional<std::string> DescribeChat(const ReceivedMessage& message)
        {
            // Chat only comes in RPC frames; any other message is left to the other describers.
            if (message.id != packets::RpcFrameId)
                return std::nullopt;
            auto arguments = message.Arguments();
            packets::FieldReader reader(*arguments);
            std::ostringstream line;
            if (message.rpcId == rpcs::ChatRpc)
            {
                // The player id comes first in the relayed line, so it is read before the text.
                const auto speaker = reader.Read<uint32_t>();
                line << "chat from player " << speaker << ": " << util::Printable(reader.ReadText());
            }
            else if (message.rpcId == rpcs::ChatMessageRpc)
            {
                line << "chat: " << util::Printable(reader.ReadText());
                // In a server line the colour follows the text, so it is read second.
                line << " (colour " << Argb(reader.Read<uint32_t>()) << ")";
            }
            else if (message.rpcId == rpcs::TextMessageRpc)
            {
                line << "text message: " << util::Printable(reader.ReadText());
            }
            else
            {
                return std::nullopt;
            }
            // When the reader reports Exhausted after these reads, no chat line is given and
            // DescribeMessage goes on to its later cases.
            if (reader.Exhausted())
                return std::nullopt;
            return line.str();
        }

        // Each spawn packet is tried in turn through ReadRpcPacket, and the first one that reads
        // gives the line.
        std::optional<std::string> DescribeSpawn(const ReceivedMessage& message)
        {
            std::ostringstream line;
            if (auto vehicle = ReadRpcPacket<packets::SpawnVehicle>(message))
            {
                line << "vehicle spawn: network id " << vehicle->networkId << ", id " << vehicle->info.id
                     << ", model " << vehicle->info.modelId << ", position " << Position(vehicle->info.position)
                     << ", health " << vehicle->info.health;
            }
            else if (auto checkpoint = ReadRpcPacket<packets::CheckpointSpawnPacket>(message))
            {
                line << "checkpoint spawn: network id " << checkpoint->networkId << ", id " << checkpoint->info.id
                     << ", position " << Position(checkpoint->info.position) << ", type "
                     << static_cast<int>(checkpoint->info.type) << ", text "
                     << util::Printable(checkpoint->info.text.value_or(""));
            }
            else if (auto object = ReadRpcPacket<packets::StaticObjectSpawnPacket>(message))
            {
                line << "static object spawn: network id " << object->networkId << ", id " << object->info.id
                     << ", position " << Position(object->info.position) << ", model "
                     << util::Printable(object->info.model);
            }
            else if (auto agent = ReadRpcPacket<packets::AgentSpawnPacket>(message))
            {
                // Sent by the player's own object: the frame names the player.
                line << "player spawn: network id " << message.networkId << ", model " << agent->modelId
                     << ", position " << Position(agent->position);
                // A player spawned on foot carries NoVehicle, and then no vehicle is named.
                if (agent->vehicleId != packets::AgentSpawnPacket::NoVehicle)
                    line << ", in vehicle " << agent->vehicleId;
            }
            else
            {
                return std::nullopt;
            }
            return line.str();
        }
    }

    // A linear search of RpcNames; an id it lacks gives an empty string, which DescribeMessage
    // shows in hex.
    std::string RpcName(uint32_t rpcId)
    {
        for (const auto& [id, name] : RpcNames)
        {
            if (id == rpcId)
                return name;
        }
        return {};
    }

    // Upper-case hex pairs with one space between and none at the ends: {0x01, 0xAB} gives "01
    // AB", and a length of 0 gives "". Each pair with its space and terminator fits the four bytes
    // of byte.
    std::string Hex(const uint8_t* data, size_t length)
    {
        std::string text;
        char byte[4];
        for (size_t i = 0; i < length; ++i)
        {
            std::snprintf(byte, sizeof(byte), i == 0 ? "%02X" : " %02X", data[i]);
            text += byte;
        }
        return text;
    }

    // The same tries as DescribeSpawn, in the same order. A player spawn takes its network id from
    // the frame and counts only when the frame has one.
    std::optional<Spawn> ReadSpawn(const ReceivedMessage& message)
    {
        if (auto vehicle = ReadRpcPacket<packets::SpawnVehicle>(message))
            return Spawn{Spawn::Kind::Vehicle, vehicle->networkId, vehicle->info.id};
        if (auto checkpoint = ReadRpcPacket<packets::CheckpointSpawnPacket>(message))
            return Spawn{Spawn::Kind::Checkpoint, checkpoint->networkId, checkpoint->info.id};
        if (auto object = ReadRpcPacket<packets::StaticObjectSpawnPacket>(message))
            return Spawn{Spawn::Kind::StaticObject, object->networkId, object->info.id};
        if (message.hasNetworkId && ReadRpcPacket<packets::AgentSpawnPacket>(message))
            return Spawn{Spawn::Kind::Player, message.networkId};
        return std::nullopt;
    }

    // Despawn packets carry only the entity's id, so the network id is left at
    // UNASSIGNED_NETWORK_ID.
    std::optional<Spawn> ReadDespawn(const ReceivedMessage& message)
    {
        if (auto vehicle = ReadRpcPacket<packets::DeleteVehiclePacket>(message))
            return Spawn{Spawn::Kind::Vehicle, RakNet::UNASSIGNED_NETWORK_ID, vehicle->id};
        if (auto checkpoint = ReadRpcPacket<packets::CheckpointDespawnPacket>(message))
            return Spawn{Spawn::Kind::Checkpoint, RakNet::UNASSIGNED_NETWORK_ID, checkpoint->id};
        if (auto object = ReadRpcPacket<packets::StaticObjectDespawnPacket>(message))
            return Spawn{Spawn::Kind::StaticObject, RakNet::UNASSIGNED_NETWORK_ID, object->id};
        return std::nullopt;
    }

    // A code that matches none of the cases falls out of the switch to the last line.
    std::string RpcErrorMeaning(uint8_t code)
    {
        switch (static_cast<rpcs::RpcError>(code))
        {
        case rpcs::RpcError::NoNetworkIdManager:
            return "the server takes no calls to network ids";
        case rpcs::RpcError::NoSuchObject:
            return "no object has that network id (never spawned, or removed since)";
        case rpcs::RpcError::NotRegistered:
            return "the server has no handler for that RPC id";
        case rpcs::RpcError::EmptyHandler:
            return "the server's handler for that RPC id is empty";
        case rpcs::RpcError::MemberWithoutObject:
            return "that RPC goes to an object, but the call carried no network id";
        case rpcs::RpcError::FunctionWithObject:
            return "that RPC goes to network id 0 or none, but the call carried another";
        }
        return "an error code the server does not send";
    }

    // With names null, a default MessageNames gives the script message's name. The describers that
    // know particular messages go first, and the first that answers gives the line.
    std::string DescribeMessage(const ReceivedMessage& message, const MessageNames* names)
    {
        if (std::optional<std::string> answer = DescribeJoinAnswer(message))
            return *answer;
        if (std::optional<std::string> chat = DescribeChat(message))
            return *chat;
        if (std::optional<std::string> spawn = DescribeSpawn(message))
            return *spawn;
        if (std::optional<Vector3> position = ReadPlayerPosition(message))
            return "player moved: position " + Position(*position);

        std::ostringstream line;
        // A script message is tried before the generic RPC line.
        if (std::optional<ScriptMessage> script = ReadScriptMessage(message))
        {
            line << "network message from module " << util::Printable(script->module) << ": "
                 << util::Printable(names ? names->Name(script->messageId) : MessageNames().Name(script->messageId))
                 << " " << DescribeValue(script->value);
        }
        else if (message.id == packets::RpcFrameId)
        {
            const std::string name = RpcName(message.rpcId);
            // An unnamed id shows in hex through Argb: 42 prints as 0x0000002A.
            line << "rpc " << (name.empty() ? Argb(message.rpcId) : name);
            if (message.hasNetworkId)
                line << " network id " << message.networkId;
            // The argument bit count is shown beside the bytes of message.arguments printed in
            // hex.
            if (message.hasArguments)
                line << " args " << message.argumentBits << " bits: "
                     << Hex(message.arguments.data(), message.arguments.size());
        }
        else if (message.id == packets::RpcErrorId)
        {
            const std::string name = RpcName(message.rpcId);
            // The id is 0 when the call was refused before its id was read.
            line << "rpc error " << static_cast<int>(message.errorCode);
            if (message.rpcId != 0)
                line << " for " << (name.empty() ? Argb(message.rpcId) : name);
            line << ": " << RpcErrorMeaning(message.errorCode);
        }
        else
        {
            // Any other message shows its id in decimal and all its data in hex.
            line << "message " << static_cast<int>(message.id) << ": " << Hex(message.data.data(), message.data.size());
        }
        return line.str();
    }
}
