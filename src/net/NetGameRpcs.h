#pragma once

#include "RakNetTypes.h"

namespace RakNet
{
    class BitStream;
}

namespace vesk
{
    class NetGame;

    namespace packets
    {
        class RequestJoin;
    }
}

namespace vesk::rpcs
{
    class RpcTable;

    // NetGame's handler part: the calls that clients address to network id 0.
    // NetGame is its parent object, so the plug-in reaches these handlers
    // through NetGame's network id.
    class NetGameRpcs
    {
    public:
        explicit NetGameRpcs(NetGame* netGame) : m_netGame(netGame) {}
        virtual ~NetGameRpcs() = default;

        // Adds the handlers of the whole-server calls to the table.
        static void Register(RpcTable& table);

        // A connection asks to become a player.
        void OnRequestJoin(RakNet::BitStream& stream);
        // The checks of a join request in their order; the first that fails
        // refuses the connection (kick or ban notice) and gives false.
        bool ValidateJoinRequest(const RakNet::SystemAddress& address, const packets::RequestJoin& request);

        // [text]: a chat line, relayed to everyone and logged unless it is
        // over the speaker's allowance or a PlayerChat handler refuses it.
        void OnChat(RakNet::BitStream& stream);
        // [text module][u32 message id][value]: a client script's message to
        // the named server module.
        void OnClientNetworkEvent(RakNet::BitStream& stream);
        // [text module]: the client has loaded the module's client scripts.
        void OnClientModuleLoaded(RakNet::BitStream& stream);

    protected:
        NetGame* m_netGame;
    };
}
