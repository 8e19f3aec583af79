// Feeds arbitrary messages to the readers of the client's sync messages and of
// the join request. The first byte picks the reader and its form: bits 0-2 the
// packet (0-4 the five syncs, 5 the join request), bit 3 the player-id form,
// bit 4 the id byte already consumed; the rest is the message. Whatever a
// reader makes of it must write out again and read back complete.
#include "net/packets/RequestJoin.h"
#include "net/packets/SyncPackets.h"

#include "BitStream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
    using namespace vesk::packets;

    template <class P>
    void ReadBack(const P& read, P again)
    {
        RakNet::BitStream written;
        if (!read.Serialize(written))
            std::abort();
        if (!again.Deserialize(written) || written.GetReadOffset() != written.GetNumberOfBitsUsed())
            std::abort();
    }

    template <class P>
    void Sync(RakNet::BitStream& message, bool withId, bool idRead)
    {
        P packet;
        packet.hasPlayerId = withId;
        packet.idAlreadyRead = idRead;
        packet.Deserialize(message);

        P again;
        again.hasPlayerId = withId;
        ReadBack(packet, again);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t form = data[0];
    const bool withId = (form & 0x08) != 0;
    const bool idRead = (form & 0x10) != 0;
    RakNet::BitStream message(const_cast<uint8_t*>(data + 1), static_cast<unsigned int>(size - 1), false);

    switch (form & 0x07)
    {
    case 0:
        Sync<VehicleSync>(message, withId, idRead);
        break;
    case 1:
        Sync<OnFootSyncPacket>(message, withId, idRead);
        break;
    case 2:
        Sync<PassengerSync>(message, withId, idRead);
        break;
    case 3:
        Sync<MountedGunSync>(message, withId, idRead);
        break;
    case 4:
        Sync<StuntPosSyncPacket>(message, withId, idRead);
        break;
    default:
    {
        RequestJoin request;
        request.Deserialize(message);
        ReadBack(request, RequestJoin());
        break;
    }
    }
    return 0;
}
