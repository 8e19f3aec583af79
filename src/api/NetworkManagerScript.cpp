#include "core/Server.h"
#include "net/NetGame.h"
#include "net/RpcIds.h"
#include "net/packets/WireFormat.h"
#include "scripting/EventManager.h"
#include "scripting/Module.h"
#include "scripting/NetworkValue.h"
#include "scripting/ValueClassCodec.h"
#include "scripting/WeakHandle.h"
#include "shared/Fnv1a32.h"
#include "world/Player.h"

#include "BitStream.h"

#include <lua.hpp>
#include <luabind/luabind.hpp>

#include <memory>
#include <optional>
#include <stdexcept>

namespace vesk::lua::exported
{
    namespace
    {
        // A script message, built once however many players receive it.
        struct Message
        {
            NetGame* netGame = nullptr;
            RakNet::BitStream& stream;

            void SendTo(entities::Player& player)
            {
                netGame->SendRpcStream(rpcs::ClientNetworkEventRpc, stream, player.GetGuid());
            }
        };

        constexpr unsigned int kMessageBuffer = 2048;

        // Messages are built in one buffer of 2048 bytes per thread, kept from
        // call to call so that a message costs no allocation; a larger one
        // grows it for that message alone. Writing a value runs no script
        // code, so no message is built while another is still being sent.
        RakNet::BitStream& MessageStream()
        {
            thread_local std::optional<RakNet::BitStream> stream;
            if (!stream || stream->GetNumberOfBitsAllocated() > kMessageBuffer * 8)
                stream.emplace(kMessageBuffer);
            stream->Reset();
            return *stream;
        }

        // [text module name][u32 FNV-1a of the message name][value, or the nil
        // tag]. Empty once the module or the network is gone. A value that
        // cannot travel throws before anything is sent.
        std::optional<Message> Build(const NetworkManager& network, const std::string& name,
            const luabind::object* value)
        {
            const auto module = network.GetModule();
            Server* server = module ? module->GetServer() : nullptr;
            if (!server || !server->GetNetGame())
                return std::nullopt;
            Message message{server->GetNetGame().get(), MessageStream()};
            packets::WriteText(message.stream, module->GetName());
            message.stream.Write(util::Fnv1a32(name));
            if (!value)
            {
                message.stream.Write(tags::Nil);
                return message;
            }
            lua_State* L = value->interpreter();
            value->push(L);
            try
            {
                WriteLuaValue(L, -1, message.stream, 0, &ValueClassCodec());
            }
            catch (...)
            {
                lua_pop(L, 1);
                throw;
            }
            lua_pop(L, 1);
            return message;
        }

        // A player that has left arrives as null and receives nothing.
        void Send(const NetworkManager& network, entities::Player* player, const std::string& name,
            const luabind::object* value)
        {
            if (!player)
                return;
            if (auto message = Build(network, name, value))
                message->SendTo(*player);
        }

        // Every value that is a player still here receives the message, as
        // often as it is listed; anything else is passed over.
        void SendToPlayers(const NetworkManager& network, const luabind::object& players, const std::string& name,
            const luabind::object* value)
        {
            if (luabind::type(players) != LUA_TTABLE)
                throw std::runtime_error("Incorrect argument provided to SendToPlayers, expected table of players");
            auto message = Build(network, name, value);
            if (!message)
                return;
            for (luabind::iterator entry(players), end; entry != end; ++entry)
            {
                const auto player = luabind::object_cast_nothrow<entities::Player*>(luabind::object(*entry));
                if (player && *player)
                    message->SendTo(**player);
            }
        }

        // To the players that have the given player streamed in; entries
        // whose object has gone are passed over.
        void SendNearby(const NetworkManager& network, entities::Player* player, const std::string& name,
            const luabind::object* value)
        {
            if (!player)
                return;
            auto message = Build(network, name, value);
            if (!message)
                return;
            for (const auto& weakViewer : player->GetStreamedTo())
            {
                const auto viewer = weakViewer.lock();
                if (viewer && viewer->GetObjectType() == entities::ObjectType::Player)
                    message->SendTo(static_cast<entities::Player&>(*viewer));
            }
        }

        void Broadcast(const NetworkManager& network, const std::string& name, const luabind::object* value)
        {
            if (auto message = Build(network, name, value))
                message->netGame->BroadcastRpc(rpcs::ClientNetworkEventRpc, message->stream);
        }

        void SendWith(const NetworkManager& n, entities::Player* p, const std::string& name, const luabind::object& v)
        {
            Send(n, p, name, &v);
        }
        void SendBare(const NetworkManager& n, entities::Player* p, const std::string& name)
        {
            Send(n, p, name, nullptr);
        }
        void SendToPlayersWith(const NetworkManager& n, const luabind::object& players, const std::string& name,
            const luabind::object& v)
        {
            SendToPlayers(n, players, name, &v);
        }
        void SendToPlayersBare(const NetworkManager& n, const luabind::object& players, const std::string& name)
        {
            SendToPlayers(n, players, name, nullptr);
        }
        void SendNearbyWith(const NetworkManager& n, entities::Player* p, const std::string& name,
            const luabind::object& v)
        {
            SendNearby(n, p, name, &v);
        }
        void SendNearbyBare(const NetworkManager& n, entities::Player* p, const std::string& name)
        {
            SendNearby(n, p, name, nullptr);
        }
        void BroadcastWith(const NetworkManager& n, const std::string& name, const luabind::object& v)
        {
            Broadcast(n, name, &v);
        }
        void BroadcastBare(const NetworkManager& n, const std::string& name) { Broadcast(n, name, nullptr); }
    }

    void RegisterNetworkManager(lua_State* L)
    {
        luabind::class_<NetworkManager, BaseEventManager, WeakHandle<NetworkManager>> network("NetworkManager");
        network
            .def("Send", &SendWith)
            .def("Send", &SendBare)
            .def("SendToPlayers", &SendToPlayersWith)
            .def("SendToPlayers", &SendToPlayersBare)
            .def("SendNearby", &SendNearbyWith)
            .def("SendNearby", &SendNearbyBare)
            .def("Broadcast", &BroadcastWith)
            .def("Broadcast", &BroadcastBare);
        luabind::module(L)[network];
    }
}
