#pragma once

namespace vesk
{
    class NetGame;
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

        // Adds the handlers of the whole-server calls to the table. The join
        // request, chat, script message and module-loaded handlers come with
        // the join handshake.
        static void Register(RpcTable& table);

    protected:
        NetGame* m_netGame;
    };
}
