#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace RakNet
{
    class BitStream;
}

namespace vesk
{
    class Server;
    class World;

    namespace entities
    {
        class Player;
        class StreamableObject;
    }

    // One argument of an event, made into a script value in each module's own
    // state: nil, a boolean, a number, a string, an entity or a world.
    using EventValue = std::variant<std::monostate, bool, double, std::string,
        std::weak_ptr<entities::StreamableObject>, std::weak_ptr<World>>;

    // The argument table of an event, entries in the order they are set.
    using EventArguments = std::vector<std::pair<std::string, EventValue>>;

    // Owns the script modules and fires the server's events into them.
    class ScriptManager
    {
    public:
        explicit ScriptManager(Server* server);
        virtual ~ScriptManager();

        ScriptManager(const ScriptManager&) = delete;
        ScriptManager& operator=(const ScriptManager&) = delete;

        // Fires into every module; true when no handler returned false. With
        // no module loaded nothing can refuse, so it is true.
        virtual bool FireEvent(uint32_t eventId, const EventArguments& arguments = {});

        // Sends the newcomer every module's client scripts, then the
        // modules-ready call.
        void SendClientScripts(const std::shared_ptr<entities::Player>& player);

        // The common shape: one entity under the given key ("player", "entity").
        bool FireEvent(uint32_t eventId, const std::string& key, const std::shared_ptr<entities::StreamableObject>& entity);

        // A client script's message to the named module (found ignoring
        // case): the value is read into that module's state only, and its
        // Network subscriptions to the message id run with the value and the
        // sender. Nothing happens for a module that is not loaded, and the
        // value is dropped without a sender.
        virtual void DeliverClientMessage(const std::string& moduleName, uint32_t messageId, RakNet::BitStream& value,
            const std::shared_ptr<entities::Player>& sender);
        // ClientModuleLoad, {player}, into the named module alone.
        virtual void FireClientModuleLoad(const std::string& moduleName, const std::shared_ptr<entities::Player>& player);

    private:
        Server* m_server;
    };
}
