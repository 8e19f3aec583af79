#include "world/Streamer.h"

#include "core/Server.h"
#include "shared/Prefetch.h"
#include "shared/Timer.h"
#include "world/Checkpoint.h"
#include "world/Grid.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "world/StaticObject.h"
#include "world/Vehicle.h"
#include "world/VehicleManager.h"
#include "world/World.h"

#include <algorithm>

namespace vesk
{
    namespace
    {
        // Puts the decided entries in identity order, each object once. The
        // entries come in runs already in that order, one per set they were
        // decided from (runEnds: where each run ends), and are merged rather
        // than sorted.
        void ByIdentity(std::vector<const entities::ObjectRefSet::Entry*>& decided, std::vector<std::size_t>& runEnds)
        {
            if (decided.empty())
                return;
            const auto before = [](const auto* a, const auto* b) { return a->ref.owner_before(b->ref); };
            runEnds.erase(std::unique(runEnds.begin(), runEnds.end()), runEnds.end());
            while (runEnds.size() > 1)
            {
                // Each pair of neighbouring runs becomes one.
                std::size_t start = 0;
                std::size_t kept = 0;
                for (std::size_t run = 0; run < runEnds.size(); run += 2)
                {
                    if (run + 1 < runEnds.size())
                    {
                        const auto first = decided.begin();
                        std::inplace_merge(first + static_cast<std::ptrdiff_t>(start),
                            first + static_cast<std::ptrdiff_t>(runEnds[run]),
                            first + static_cast<std::ptrdiff_t>(runEnds[run + 1]), before);
                        start = runEnds[run + 1];
                    }
                    else
                    {
                        start = runEnds[run];
                    }
                    runEnds[kept++] = start;
                }
                runEnds.resize(kept);
            }
            const auto same = [](const auto* a, const auto* b) { return !a->ref.owner_before(b->ref); };
            decided.erase(std::unique(decided.begin(), decided.end(), same), decided.end());
        }

        // Players lie all over memory, and a pass reads a few bytes of every
        // object near every player. Asking for the cells, then the objects
        // before any of them is used lets the fetches overlap instead of
        // waiting one after the other. The addresses of objects that are
        // gone do no harm.
        void PrefetchObjects(const entities::Player& player, const std::vector<Cell*>& cells)
        {
            for (const Cell* cell : cells)
                Prefetch(cell);
            for (const auto& entry : player.GetStreamed())
                Prefetch(entry.object);
            for (const Cell* cell : cells)
            {
                for (const auto& entry : cell->GetObjects())
                    Prefetch(entry.object);
            }
        }

        // What streaming the object in touches: where its set of viewers
        // grows, and a player's spawn data.
        void PrefetchStreamIn(const entities::StreamableObject& object)
        {
            if (const void* back = object.GetStreamedTo().back_address())
                Prefetch(back);
            if (object.GetObjectType() == entities::ObjectType::Player)
                static_cast<const entities::Player&>(object).PrefetchSpawn();
        }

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
        : m_server(server), m_players(server->GetPlayerManager().get()),
          m_vehicles(server->GetVehicleManager().get()), m_grid(std::make_shared<Grid>(*this)),
          m_neighbourOffsets(NeighbourOffsets(m_grid->GetCellSize())), m_lastPass(Timer::Now())
    {
    }

    Streamer::Streamer(PlayerManager* players, int64_t streamDistance, VehicleManager* vehicles)
        : m_server(nullptr), m_players(players), m_vehicles(vehicles), m_grid(std::make_shared<Grid>(this, streamDistance)),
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

    void Streamer::GetNearbyCells(const entities::Player& player, std::vector<Cell*>& cells) const
    {
        const Vector3 position = player.GetGridPosition();
        for (const auto& [dx, dz] : m_neighbourOffsets)
        {
            if (Cell* cell = m_grid->FindCellAddress(m_grid->GetCellId(position.x() + dx, position.z() + dz)))
                cells.push_back(cell);
        }
    }

    const entities::StreamableObject* Streamer::VehicleOf(const entities::Player& player) const
    {
        return m_vehicles ? m_vehicles->FindAddress(player.GetVehicleId()) : nullptr;
    }

    Vector3 Streamer::GetStreamPosition(const entities::StreamableObject& object) const
    {
        switch (object.GetObjectType())
        {
        case entities::ObjectType::Player:
        {
            // A player in a vehicle is where the vehicle is.
            const auto& player = static_cast<const entities::Player&>(object);
            if (const auto* vehicle = VehicleOf(player))
                return static_cast<const entities::Vehicle*>(vehicle)->GetPosition();
            return player.GetGridPosition();
        }
        case entities::ObjectType::Vehicle:
            return static_cast<const entities::Vehicle&>(object).GetPosition();
        case entities::ObjectType::Checkpoint:
            return static_cast<const entities::Checkpoint&>(object).GetPosition();
        case entities::ObjectType::StaticObject:
            return static_cast<const entities::StaticObject&>(object).GetPosition();
        default:
            return Vector3::Zero();
        }
    }

    float Streamer::GetStreamDistanceSquared(const entities::StreamableObject& object) const
    {
        // A player in a vehicle is seen as far as the vehicle is.
        if (object.GetObjectType() == entities::ObjectType::Player)
        {
            if (const auto* vehicle = VehicleOf(static_cast<const entities::Player&>(object)))
                return vehicle->GetStreamDistance();
        }
        return object.GetStreamDistance();
    }

    void Streamer::UpdatePlayer(const std::shared_ptr<entities::Player>& player)
    {
        if (player->GetWorld().expired())
            return;

        m_nearby.clear();
        GetNearbyCells(*player, m_nearby);
        if (m_nearby.empty())
            return;

        // Decided first and carried out afterwards: streaming changes the sets
        // being walked. Nothing is streamed or destroyed while deciding, so
        // the objects are read through the addresses beside their references
        // and the player's world is compared without being held.
        m_streamIn.clear();
        m_streamOut.clear();
        m_streamInRuns.clear();
        m_streamOutRuns.clear();

        PrefetchObjects(*player, m_nearby);

        // What the player has is marked, so each object of the cells below
        // tells at once whether the player has it; what it has from cells it
        // has left behind goes. A mark is never reused, by any streamer.
        static uint64_t lastMark = 0;
        const uint64_t mark = ++lastMark;
        for (const auto& entry : player->GetStreamed())
        {
            entities::StreamableObject* object = entry.get();
            if (!object)
                continue;
            object->m_streamMark = mark;
            const bool nearby = std::find(m_nearby.begin(), m_nearby.end(), object->m_cellAddress) != m_nearby.end();
            if (!nearby && !object->GetCell().expired())
                m_streamOut.push_back(&entry);
        }
        m_streamOutRuns.push_back(m_streamOut.size());

        const Vector3 from = GetStreamPosition(*player);
        for (const Cell* cell : m_nearby)
        {
            for (const auto& entry : cell->GetObjects())
            {
                entities::StreamableObject* object = entry.get();
                if (!object || object == player.get() || object->GetWorld().expired())
                    continue;

                const bool streamed = object->m_streamMark == mark;
                if (!object->GetEnabled())
                {
                    if (streamed)
                        m_streamOut.push_back(&entry);
                    continue;
                }

                // Single precision like the client; a NaN is out of range.
                const Vector3 to = GetStreamPosition(*object);
                const float dx = to.x() - from.x();
                const float dz = to.z() - from.z();
                const bool inRange =
                    object->SharesWorldWith(*player) && dx * dx + dz * dz <= GetStreamDistanceSquared(*object);
                if (inRange && !streamed)
                    m_streamIn.push_back(&entry);
                else if (!inRange && streamed)
                    m_streamOut.push_back(&entry);
            }
            m_streamInRuns.push_back(m_streamIn.size());
            m_streamOutRuns.push_back(m_streamOut.size());
        }

        // Carried out in the order of the objects' identity, each object once
        // (an object can be decided twice, from its cell and from the player's
        // set, or from a cell gathered twice). Stream-ins come from the
        // cells' sets, which streaming never changes, and are used where
        // they lie; stream-outs are copied, as they change the player's set.
        ByIdentity(m_streamIn, m_streamInRuns);
        ByIdentity(m_streamOut, m_streamOutRuns);
        const std::vector<const entities::ObjectRefSet::Entry*>& streamIn = m_streamIn;
        std::vector<entities::ObjectRefSet::Entry> streamOut;
        streamOut.reserve(m_streamOut.size());
        for (const auto* entry : m_streamOut)
            streamOut.push_back(*entry);
        // The player's set grows once. Each stream-in writes to the object's
        // set of viewers and reads its spawn data, scattered over memory; the
        // objects a few places ahead are asked for meanwhile, their first
        // lines before the data they lead to.
        player->m_streamed.reserve_more(streamIn.size());
        constexpr std::size_t Ahead = 8;
        for (std::size_t i = 0; i < streamIn.size(); ++i)
        {
            if (i + 2 * Ahead < streamIn.size())
            {
                // The set of viewers may begin on the line after the object's
                // first: vehicles place their streamable part off the lines.
                const entities::StreamableObject* ahead = streamIn[i + 2 * Ahead]->object;
                Prefetch(ahead);
                Prefetch(&ahead->m_streamedTo);
            }
            if (i + Ahead < streamIn.size())
            {
                if (const entities::StreamableObject* next = streamIn[i + Ahead]->get())
                    PrefetchStreamIn(*next);
            }
            if (streamIn[i]->get())
                entities::StreamableObject::StreamInTo(player, *streamIn[i]);
        }
        for (const auto& entry : streamOut)
        {
            if (auto object = entry.lock())
                entities::StreamableObject::StreamOutFrom(player, object);
        }
    }
}
