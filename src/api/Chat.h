#pragma once

#include <memory>
#include <string>

struct lua_State;

namespace vesk
{
    class Module;
    struct Colour;

    namespace entities
    {
        class Player;
    }
}

namespace vesk::api
{
    // The global Chat of a module: chat lines from scripts. They pass by the
    // PlayerChat event and are not logged.
    class Chat
    {
    public:
        explicit Chat(std::weak_ptr<Module> module) : m_module(std::move(module)) {}

        Chat(const Chat&) = delete;
        Chat& operator=(const Chat&) = delete;

        // A player that has left (null) raises "The player does not exist!".
        void Send(entities::Player* player, const std::string& text, const Colour& colour);
        // To every connected client; nothing once the module is gone.
        void Broadcast(const std::string& text, const Colour& colour);

    private:
        std::weak_ptr<Module> m_module;
    };

    void RegisterChat(lua_State* L);
}
