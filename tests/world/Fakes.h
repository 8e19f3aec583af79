#pragma once

#include "world/StreamableObject.h"

#include <memory>
#include <vector>

namespace vesk::test
{
    // An entity of any type that records who it was streamed in to and out of.
    class FakeEntity : public entities::StreamableObject
    {
    public:
        explicit FakeEntity(entities::ObjectType type = entities::ObjectType::Vehicle) : m_type(type) {}

        void StreamIn(const std::shared_ptr<StreamableObject>& viewer) override { streamedIn.push_back(viewer); }
        void StreamOut(const std::shared_ptr<StreamableObject>& viewer) override { streamedOut.push_back(viewer); }
        entities::ObjectType GetObjectType() const override { return m_type; }

        std::vector<std::shared_ptr<StreamableObject>> streamedIn;
        std::vector<std::shared_ptr<StreamableObject>> streamedOut;

    private:
        entities::ObjectType m_type;
    };

    inline std::shared_ptr<FakeEntity> MakeEntity(entities::ObjectType type = entities::ObjectType::Vehicle)
    {
        return std::make_shared<FakeEntity>(type);
    }
}
