#pragma once

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>

namespace RakNet
{
    struct RNS2RecvStruct;
}

namespace vesk
{
    class GS4QueryServer;

    namespace steam
    {
        class GameServerApi;
    }

    // The game port also carries server queries and the platform's own
    // queries. The network peer hands every datagram it receives to this hook
    // first, on its receive thread; false means the hook consumed it.
    bool IncomingDatagramHook(RakNet::RNS2RecvStruct* datagram);

    // The hook's decision: the query responder sees every datagram, then the
    // platform may take its own. Returns true when the platform took it.
    // Either service may be null (the server is not up, or going down).
    bool RouteGameDatagram(int socket, const uint8_t* data, size_t length, const sockaddr_in& sender,
                           GS4QueryServer* query, steam::GameServerApi* platform);

    // Offers a datagram that begins with four 0xFF bytes to the platform and
    // sends its replies straight from the socket. True when it was taken.
    bool ForwardSteamQueryPacket(int socket, const uint8_t* data, size_t length, const sockaddr_in& sender,
                                 steam::GameServerApi& platform);

    // The platform's server-information reply carries its own player counts;
    // they are set to 0 of 1 so its listing never competes with ours.
    void PatchPlatformReply(uint8_t* reply, int length);
}
