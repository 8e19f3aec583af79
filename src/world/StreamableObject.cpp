#include "world/StreamableObject.h"

#include "world/Grid.h"
#include "world/World.h"

#include <stdexcept>

namespace vesk::entities
{
    StreamableObject::~StreamableObject()
    {
        // A world's lists never name an object that is gone.
        if (auto world = m_world.lock())
            world->RemoveObject(weak_from_this(), m_listedType);
    }

    void StreamableObject::SetWorld(const std::weak_ptr<World>& world)
    {
        auto target = world.lock();
        if (!target)
            throw std::runtime_error("StreamableObject::SetWorld received expired world!");

        LeaveWorld();
        m_world = target;

        const ObjectType type = GetObjectType();
        if (type == ObjectType::None)
            return;
        m_listedType = type;
        target->AddObject(shared_from_this());
    }

    void StreamableObject::LeaveWorld()
    {
        if (auto world = m_world.lock())
            world->RemoveObject(weak_from_this(), GetObjectType());
    }

    CellID StreamableObject::GetCellId() const
    {
        if (auto cell = m_cell.lock())
            return cell->GetId();
        return {};
    }

    bool StreamableObject::IsStreamedTo(const std::shared_ptr<StreamableObject>& object) const
    {
        return m_streamed.count(object) != 0;
    }

    void StreamableObject::StreamInTo(const std::shared_ptr<StreamableObject>& player, const std::shared_ptr<StreamableObject>& object)
    {
        StreamInTo(player, ObjectRefSet::Entry{object, object.get()});
    }

    void StreamableObject::StreamInTo(const std::shared_ptr<StreamableObject>& player, const ObjectRefSet::Entry& object)
    {
        // The viewers of an object come in the order of their ids: added
        // unsorted, sorted at the next look. A pass streams in hundreds of
        // objects the player lacks, in identity order: appended, and merged
        // once at the next look rather than each looked up first.
        object.object->m_streamedTo.add(player);
        player->m_streamed.add(object);
        object.object->StreamIn(player);
    }

    void StreamableObject::StreamOutFrom(const std::shared_ptr<StreamableObject>& player, const std::shared_ptr<StreamableObject>& object)
    {
        object->m_streamedTo.erase(player);
        player->m_streamed.erase(object);
        object->StreamOut(player);
    }
}
