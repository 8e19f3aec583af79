#include "world/VehicleRpcs.h"

#include "net/RpcIds.h"
#include "net/RpcTable.h"
#include "net/packets/VehiclePackets.h"
#include "world/Player.h"
#include "world/PlayerServices.h"
#include "world/Vehicle.h"

namespace vesk::entities
{
    namespace
    {
        // The calling player, when its call is within its allowance: each
        // call is told to every player around, so a client that sends them
        // as fast as it can would otherwise fill their links.
        std::shared_ptr<Player> SenderOf(const Vehicle& vehicle)
        {
            PlayerServices* services = vehicle.GetServices();
            std::shared_ptr<Player> sender = services ? services->GetRpcSender() : nullptr;
            return sender && services->AllowSeatCall(*sender) ? sender : nullptr;
        }

        // A vehicle flagged for removal answers its network id until the next
        // tick erases it, but takes nobody in: its occupants have left it
        // already, and its id is about to name another vehicle.
        std::shared_ptr<Player> EntrantOf(const Vehicle& vehicle)
        {
            return vehicle.IsPendingRemoval() ? nullptr : SenderOf(vehicle);
        }
    }

    void VehicleRpcs::Register(rpcs::RpcTable& table)
    {
        table.Register(rpcs::EnterVehicleRpc, &VehicleRpcs::OnEnterVehicle);
        table.Register(rpcs::ExitVehicleRpc, &VehicleRpcs::OnExitVehicle);
        table.Register(rpcs::EnterMountedGunRpc, &VehicleRpcs::OnEnterMountedGun);
        table.Register(rpcs::ExitMountedGunRpc, &VehicleRpcs::OnExitMountedGun);
        table.Register(rpcs::EnterStuntPosRpc, &VehicleRpcs::OnEnterStuntPosition);
        table.Register(rpcs::ExitStuntPosRpc, &VehicleRpcs::OnExitStuntPosition);
    }

    void VehicleRpcs::OnEnterVehicle(RakNet::BitStream& arguments)
    {
        if (auto sender = EntrantOf(*m_vehicle))
        {
            packets::EnterVehicleArguments entry;
            entry.Deserialize(arguments);
            sender->OnEnterVehicle(m_vehicle->GetId(), entry.isDriver, entry.seat);
        }
    }

    void VehicleRpcs::OnExitVehicle()
    {
        if (auto sender = SenderOf(*m_vehicle))
            sender->OnExitVehicle();
    }

    void VehicleRpcs::OnEnterMountedGun(RakNet::BitStream& arguments)
    {
        if (auto sender = EntrantOf(*m_vehicle))
        {
            packets::SeatArguments entry;
            entry.Deserialize(arguments);
            sender->OnEnterMountedGun(m_vehicle->GetId(), entry.seat);
        }
    }

    void VehicleRpcs::OnExitMountedGun(RakNet::BitStream&)
    {
        if (auto sender = SenderOf(*m_vehicle))
            sender->OnExitMountedGun();
    }

    void VehicleRpcs::OnEnterStuntPosition(RakNet::BitStream& arguments)
    {
        if (auto sender = EntrantOf(*m_vehicle))
        {
            packets::SeatArguments entry;
            entry.Deserialize(arguments);
            sender->OnEnterStuntPos(m_vehicle->GetId(), entry.seat);
        }
    }

    void VehicleRpcs::OnExitStuntPosition()
    {
        if (auto sender = SenderOf(*m_vehicle))
            sender->OnExitStuntPos();
    }
}
