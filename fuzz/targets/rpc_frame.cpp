// Feeds arbitrary messages to the RPC plug-in as the peer would: frames with
// and without time stamps, network ids, arguments and every handler shape.
#include "net/NetworkableObject.h"
#include "net/RPC3.h"

#include "NetworkIDManager.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{
    class FuzzRpcs
    {
    public:
        void OnCall() { ++calls; }
        void OnStream(RakNet::BitStream& stream)
        {
            // Read as a handler would: a count, a text, then whatever is left.
            uint32_t value = 0;
            uint16_t length = 0;
            stream.Read(value);
            stream.Read(length);
            stream.AlignReadToByteBoundary();
            std::string text(length, '\0');
            stream.Read(text.data(), length);
            calls += static_cast<int>(value & 1);
        }

        int calls = 0;
    };

    class FuzzObject : public vesk::shared::NetworkableObject, public FuzzRpcs
    {
    public:
        FuzzObject() { SetParent(static_cast<FuzzRpcs*>(this)); }
    };

    class PlainObject : public vesk::shared::NetworkableObject
    {
    };

    struct World
    {
        World()
        {
            rpc.SetNetworkIDManager(&manager);
            server.SetNetworkID(0);
            server.SetNetworkIDManager(&manager);
            // A small id, reachable by a fuzzer that tries small numbers.
            plain.SetNetworkID(1);
            plain.SetNetworkIDManager(&manager);

            auto& table = rpc.GetRpcTable();
            table.Register(0x3B2310F2, &FuzzRpcs::OnStream);
            table.Register(0x000000F2, &FuzzRpcs::OnCall);
            table.Register(0x00000001, false, [](vesk::rpcs::InvokeArgs&) {
                return vesk::rpcs::InvokeResultCodes::Success;
            });
            table.Register(0x00000002, true, nullptr);
        }

        RakNet::NetworkIDManager manager;
        vesk::rpcs::RPC3 rpc;
        FuzzObject server;
        PlainObject plain;
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    const RakNet::SystemAddress sender("127.0.0.1", 5000);
    world.rpc.HandleMessage(data, static_cast<unsigned int>(size), sender);
    return 0;
}
