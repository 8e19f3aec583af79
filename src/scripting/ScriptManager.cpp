#include "scripting/ScriptManager.h"

#include "world/StreamableObject.h"

namespace vesk
{
    ScriptManager::ScriptManager(Server* server) : m_server(server) {}

    ScriptManager::~ScriptManager() = default;

    bool ScriptManager::FireEvent(uint32_t eventId, const EventArguments& arguments)
    {
        return true;
    }

    bool ScriptManager::FireEvent(uint32_t eventId, const std::string& key,
        const std::shared_ptr<entities::StreamableObject>& entity)
    {
        return FireEvent(eventId, EventArguments{{key, std::weak_ptr<entities::StreamableObject>(entity)}});
    }
}
