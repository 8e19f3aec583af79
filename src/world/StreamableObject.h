#pragma once

#include "world/CellID.h"
#include "world/ObjectRefSet.h"

#include <cstdint>
#include <memory>
#include <set>

struct lua_State;

namespace vesk
{
    class Cell;
    class Streamer;
    class World;
}

namespace vesk::entities
{
    enum class ObjectType : uint32_t
    {
        None = 0,
        Vehicle = 1,
        Player = 2,
        Checkpoint = 3,
        StaticObject = 4,
    };

    class StreamableObject;

    // Ordered by the identity of the object, so an entry can be found and
    // erased after its object is gone.
    using WeakObjectSet = std::set<std::weak_ptr<StreamableObject>, std::owner_less<std::weak_ptr<StreamableObject>>>;

    // Base of every entity that lives in a world and is sent to players by
    // distance. The object must be owned by a shared_ptr: it hands out weak
    // references to itself to its world, its cell and its viewers.
    class StreamableObject : public std::enable_shared_from_this<StreamableObject>
    {
    public:
        StreamableObject() = default;
        virtual ~StreamableObject();

        StreamableObject(const StreamableObject&) = delete;
        StreamableObject& operator=(const StreamableObject&) = delete;

        // The entity sends its spawn data (StreamIn) or its despawn message
        // (StreamOut) to the viewer when the viewer is a player.
        virtual void StreamIn(const std::shared_ptr<StreamableObject>& viewer) = 0;
        virtual void StreamOut(const std::shared_ptr<StreamableObject>& viewer) = 0;

        // Throws when the world is gone. Has no streaming effect of its own:
        // the next streaming pass follows the change.
        virtual void SetWorld(const std::weak_ptr<World>& world);
        virtual ObjectType GetObjectType() const { return ObjectType::None; }

        const std::weak_ptr<World>& GetWorld() const { return m_world; }
        // Whether the object is in this world, which must be alive; takes no
        // reference, for the passes that ask it of every pair of players.
        bool IsInWorld(const std::shared_ptr<World>& world) const
        {
            return world && !m_world.owner_before(world) && !world.owner_before(m_world);
        }
        // Whether both are in the same world, by identity: the caller knows
        // that the other's world exists.
        bool SharesWorldWith(const StreamableObject& other) const
        {
            return !m_world.owner_before(other.m_world) && !other.m_world.owner_before(m_world);
        }
        // Leaves the current world's list; the stored world stays as it is.
        void LeaveWorld();

        const std::weak_ptr<Cell>& GetCell() const { return m_cell; }
        void SetCell(const std::shared_ptr<Cell>& cell)
        {
            m_cell = cell;
            m_cellAddress = cell.get();
        }
        CellID GetCellId() const;

        void SetEnabled(bool enabled) { m_enabled = enabled; }
        bool GetEnabled() const { return m_enabled; }

        void SetStreamDistance(float distance) { m_streamDistanceSquared = distance * distance; }
        // The squared distance, as it is stored.
        float GetStreamDistance() const { return m_streamDistanceSquared; }

        const ObjectRefSet& GetStreamedTo() const { return m_streamedTo; }
        const ObjectRefSet& GetStreamed() const { return m_streamed; }

        // Called on a player: whether the object is streamed to it.
        bool IsStreamedTo(const std::shared_ptr<StreamableObject>& object) const;

        static void StreamInTo(const std::shared_ptr<StreamableObject>& player, const std::shared_ptr<StreamableObject>& object);
        // The same for the object of an entry of another set, which must
        // exist; takes no reference to it, as streaming in sends messages and
        // destroys nothing.
        static void StreamInTo(const std::shared_ptr<StreamableObject>& player, const ObjectRefSet::Entry& object);
        static void StreamOutFrom(const std::shared_ptr<StreamableObject>& player, const std::shared_ptr<StreamableObject>& object);

        // The script classes StreamableObject and CellID.
        static void RegisterLua(lua_State* L);

    private:
        // Marks the objects a player has while the streamer decides for it.
        friend class vesk::Streamer;

        // What the streamer reads of every object near every player comes
        // first, to share as few cache lines as can be.
        uint64_t m_streamMark = 0;
        // Compared with the cells around a player, never followed. The grid
        // makes each cell in one block with its reference counts, so the weak
        // reference beside it holds the cell's memory and no other cell can
        // take the address while it is recorded.
        const Cell* m_cellAddress = nullptr;
        std::weak_ptr<World> m_world;
        bool m_enabled = true;
        float m_streamDistanceSquared = 0.0f;
        std::weak_ptr<Cell> m_cell;
        // Both sets: arrays, as passes change them hundreds of times each.
        ObjectRefSet m_streamedTo;
        // Walked by both passes for every player.
        ObjectRefSet m_streamed;
        // The type the world listed the object under: a destructor can no
        // longer ask the derived class.
        ObjectType m_listedType = ObjectType::None;
    };
}
