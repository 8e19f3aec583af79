/*
 * Shares the game's UDP socket with server queries. IncomingDatagramHook takes each IPv4 datagram
 * from a Berkeley socket while a server is published and hands it to the query server. It also
 * passes the datagram to the platform's game-server API when it begins with four 0xFF bytes.
 * Replies the platform queues are patched and sent from the same socket. The hook returns false
 * only for a datagram the platform consumed, after freeing it through the socket's event handler;
 * every other datagram returns true.
 */
#include "core/SocketHooks.h"

#include "core/GS4QueryServer.h"
#include "core/Process.h"
#include "core/Server.h"
#include "net/NetGame.h"
#include "net/SteamGameServer.h"

#include "RakNetSocket2.h"

#include <cstring>

#include <sys/socket.h>

namespace vesk
{
    namespace
    {
        constexpr int kReplyBufferSize = 2048;
    }

    void PatchPlatformReply(uint8_t* reply, int length)
    {
        // Leaves the reply alone unless four zero bytes follow its first six bytes with at least
        // four more bytes after the last one; e.g. in a 20-byte reply with zeros at 8, 10, 12 and
        // 14, k ends at 15 and bytes 17 and 18 become 0 and 1.
        if (length <= 6)
            return;
        int zeros = 0;
        int k = 6;
        for (; k < length && zeros < 4; ++k)
        {
            if (reply[k] == 0)
                ++zeros;
        }
        if (zeros < 4)
            return;
        if (k + 3 < length)
        {
            reply[k + 2] = 0;
            reply[k + 3] = 1;
        }
    }

    bool ForwardSteamQueryPacket(int socket, const uint8_t* data, size_t length, const sockaddr_in& sender,
                                 steam::GameServerApi& platform)
    {
        if (length < 4 || data[0] != 0xFF || data[1] != 0xFF || data[2] != 0xFF || data[3] != 0xFF)
            return false;
        if (!platform.HandleIncomingPacket(data, static_cast<int>(length), ntohl(sender.sin_addr.s_addr),
                                           ntohs(sender.sin_port)))
            return false;

        uint8_t reply[kReplyBufferSize] = {};
        uint32_t ip = 0;
        uint16_t port = 0;
        int replyLength;
        // Drains every reply the platform queued; a length above the buffer is clamped, and the
        // buffer is reused without clearing between replies.
        while ((replyLength = platform.GetNextOutgoingPacket(reply, kReplyBufferSize, &ip, &port)) > 0)
        {
            if (replyLength > kReplyBufferSize)
                replyLength = kReplyBufferSize;
            // The sender is copied for its address family; the destination address and port then
            // come from the platform.
            sockaddr_in destination = sender;
            destination.sin_addr.s_addr = htonl(ip);
            destination.sin_port = htons(port);
            PatchPlatformReply(reply, replyLength);
            // A failed send is not retried; the other replies still go out.
            ::sendto(socket, reply, static_cast<size_t>(replyLength), 0, reinterpret_cast<const sockaddr*>(&destination),
                     sizeof(destination));
        }
        return true;
    }

    bool RouteGameDatagram(int socket, const uint8_t* data, size_t length, const sockaddr_in& sender,
                           GS4QueryServer* query, steam::GameServerApi* platform)
    {
        // The query server sees every datagram, whatever the platform does with it; only the
        // platform's answer decides the result.
        if (query)
            query->HandlePacket(socket, data, length, reinterpret_cast<const sockaddr*>(&sender), sizeof(sender));
        return platform && ForwardSteamQueryPacket(socket, data, length, sender, *platform);
    }

    bool IncomingDatagramHook(RakNet::RNS2RecvStruct* datagram)
    {
        // Negative byte counts and non-Berkeley sockets, and below them the lack of a published
        // server and non-IPv4 senders, leave the datagram to the network library untouched.
        if (datagram->bytesRead < 0 || !datagram->socket || !datagram->socket->IsBerkleySocket())
            return true;
        // Never keeps the server alive: main waits for this reference to go
        // before it releases the server on its own thread.
        const std::shared_ptr<Server> server = LockPublishedServer();
        if (!server)
            return true;
        if (datagram->systemAddress.address.addr4.sin_family != AF_INET)
            return true;

        const int socket = static_cast<RakNet::RNS2_Berkley*>(datagram->socket)->GetSocket();
        const auto* data = reinterpret_cast<const uint8_t*>(datagram->data);
        const auto length = static_cast<size_t>(datagram->bytesRead);
        const std::shared_ptr<GS4QueryServer> query = server->GetQueryServer();
        const std::shared_ptr<NetGame> netGame = server->GetNetGame();
        // The platform is consulted only while the network game exists.
        if (!RouteGameDatagram(socket, data, length, datagram->systemAddress.address.addr4, query.get(),
                               netGame ? &steam::Api() : nullptr))
            return true;
        // A consumed datagram is ours to give back.
        datagram->socket->GetEventHandler()->DeallocRNS2RecvStruct(datagram, __FILE__, __LINE__);
        return false;
    }
}
