#include "world/Streamer.h"

#include "core/Server.h"
#include "shared/Timer.h"
#include "world/Grid.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "world/World.h"

#include <algorithm>

namespace vesk
{
    namespace
    {
        std::array<std::pair<float, float>, 9> NeighbourOffsets(float cellSize)
        {
            std::array<std::pair<float, float>, 9> offsets{};
            std::size_t i = 0;
            for (int z = -1; z <= 1; ++z)
            {
                for (int x = -1; x <= 1; ++x)
                    offsets[i++] = {static_cast<float>(x) * cellSize, static_cast<float>(z) * cellSize};
            }
            return offsets;
        }
    }

    Streamer::Streamer(Server* server)
        : m_server(server), m_players(server->GetPlayerManager().get()), m_grid(std::make_shared<Grid>(*this)),
          m_neighbourOffsets(NeighbourOffsets(m_grid->GetCellSize())), m_lastPass(Timer::Now())
    {
    }

    Streamer::Streamer(PlayerManager* players, int64_t streamDistance)
        : m_server(nullptr), m_players(players), m_grid(std::make_shared<Grid>(this, streamDistance)),
          m_neighbourOffsets(NeighbourOffsets(m_grid->GetCellSize())), m_lastPass(Timer::Now())
    {
    }

    Streamer::~Streamer() = default;

    void Streamer::Update()
    {
        // The next interval starts when this pass has ended.
        if (Update(Timer::Now()))
            m_lastPass = Timer::Now();
    }

    bool Streamer::Update(int64_t now)
    {
        // A wall clock set back would otherwise stop streaming until it caught
        // up again.
        if (now < m_lastPass)
            m_lastPass = now;
        if (now - m_lastPass < PassInterval)
            return false;

        if (m_players)
        {
            for (const auto& player : m_players->GetPlayers().get<PlayerManager::ById>())
                UpdatePlayer(player);
        }
        m_lastPass = now;
        return true;
    }

    void Streamer::GetNearbyCells(const entities::Player& player, std::vector<std::shared_ptr<Cell>>& cells) const
    {
        const Vector3 position = player.GetGridPosition();
        for (const auto& [dx, dz] : m_neighbourOffsets)
        {
            if (auto cell = m_grid->FindCell(m_grid->GetCellId(position.x() + dx, position.z() + dz)))
                cells.push_back(std::move(cell));
        }
    }

    Vector3 Streamer::GetStreamPosition(const entities::StreamableObject& object) const
    {
        // Vehicles, checkpoints and static objects are measured from their
        // position, and a player sitting in a vehicle that exists from the
        // vehicle, once those entities exist.
        switch (object.GetObjectType())
        {
        case entities::ObjectType::Player:
            return static_cast<const entities::Player&>(object).GetGridPosition();
        default:
            return Vector3::Zero();
        }
    }

    float Streamer::GetStreamDistanceSquared(const entities::StreamableObject& object) const
    {
        return object.GetStreamDistance();
    }

    void Streamer::UpdatePlayer(const std::shared_ptr<entities::Player>& player)
    {
        const auto world = player->GetWorld().lock();
        if (!world)
            return;

        m_nearby.clear();
        GetNearbyCells(*player, m_nearby);
        if (m_nearby.empty())
            return;

        // Decided first and carried out afterwards: streaming changes the sets
        // being walked.
        entities::WeakObjectSet streamIn;
        entities::WeakObjectSet streamOut;
        const Vector3 from = GetStreamPosition(*player);

        for (const auto& cell : m_nearby)
        {
            for (const auto& weakObject : cell->GetObjects())
            {
                const auto object = weakObject.lock();
                if (!object || object.get() == player.get())
                    continue;
                const auto objectWorld = object->GetWorld().lock();
                if (!objectWorld)
                    continue;

                const bool streamed = player->IsStreamedTo(object);
                if (!object->GetEnabled())
                {
                    if (streamed)
                        streamOut.insert(object);
                    continue;
                }

                // Single precision like the client; a NaN is out of range.
                const Vector3 to = GetStreamPosition(*object);
                const float dx = to.x() - from.x();
                const float dz = to.z() - from.z();
                const bool inRange = objectWorld == world && dx * dx + dz * dz <= GetStreamDistanceSquared(*object);
                if (inRange && !streamed)
                    streamIn.insert(object);
                else if (!inRange && streamed)
                    streamOut.insert(object);
            }
        }

        // What the player has from cells it has left behind.
        for (const auto& weakObject : player->GetStreamed())
        {
            const auto object = weakObject.lock();
            if (!object)
                continue;
            const auto cell = object->GetCell().lock();
            if (cell && std::find(m_nearby.begin(), m_nearby.end(), cell) == m_nearby.end())
                streamOut.insert(object);
        }

        for (const auto& weakObject : streamIn)
        {
            if (auto object = weakObject.lock())
                entities::StreamableObject::StreamInTo(player, object);
        }
        for (const auto& weakObject : streamOut)
        {
            if (auto object = weakObject.lock())
                entities::StreamableObject::StreamOutFrom(player, object);
        }
    }
}
