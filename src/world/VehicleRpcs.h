#pragma once

namespace RakNet
{
    class BitStream;
}

namespace vesk::rpcs
{
    class RpcTable;
}

namespace vesk::entities
{
    class Vehicle;

    // The vehicle's handler part for the client's calls addressed to it:
    // the parent of the vehicle's network id. Each hands the call to the
    // sending player's handler with this vehicle's id; a call from a
    // connection that has not joined does nothing, and so does an entry into
    // a vehicle flagged for removal.
    class VehicleRpcs
    {
    public:
        explicit VehicleRpcs(Vehicle* vehicle) : m_vehicle(vehicle) {}
        virtual ~VehicleRpcs() = default;

        VehicleRpcs(const VehicleRpcs&) = delete;
        VehicleRpcs& operator=(const VehicleRpcs&) = delete;

        static void Register(rpcs::RpcTable& table);

        // Bit is-driver, byte seat.
        void OnEnterVehicle(RakNet::BitStream& arguments);
        void OnExitVehicle();
        // Byte seat.
        void OnEnterMountedGun(RakNet::BitStream& arguments);
        // The arguments are not read.
        void OnExitMountedGun(RakNet::BitStream& arguments);
        // Byte seat.
        void OnEnterStuntPosition(RakNet::BitStream& arguments);
        void OnExitStuntPosition();

    private:
        Vehicle* m_vehicle;
    };
}
