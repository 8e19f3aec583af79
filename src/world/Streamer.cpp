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

        // What the player has is marked, so each object of the cells below
        // tells at once whether the player has it; what it has from cells it
        // has left behind goes. A mark is never reused, by any streamer.
        static uint64_t lastMark = 0;
        const uint64_t mark = ++lastMark;
        for (const auto& weakObject : player->GetStreamed())
        {
            const auto object = weakObject.lock();
            if (!object)
                continue;
            object->m_streamMark = mark;
            const auto& cell = object->GetCell();
            const bool nearby = std::any_of(m_nearby.begin(), m_nearby.end(), [&](const auto& gathered) {
                return !cell.owner_before(gathered) && !gathered.owner_before(cell);
            });
            if (!nearby && !cell.expired())
                streamOut.insert(object);
        }

        const Vector3 from = GetStreamPosition(*player);
        for (const auto& cell : m_nearby)
        {
            for (const auto& weakObject : cell->GetObjects())
            {
                const auto object = weakObject.lock();
                if (!object || object.get() == player.get() || object->GetWorld().expired())
                    continue;

                const bool streamed = object->m_streamMark == mark;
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
                const bool inRange =
                    object->IsInWorld(world) && dx * dx + dz * dz <= GetStreamDistanceSquared(*object);
                if (inRange && !streamed)
                    streamIn.insert(object);
                else if (!inRange && streamed)
                    streamOut.insert(object);
            }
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
