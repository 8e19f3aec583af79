#pragma once

#include "BitStream.h"
#include "NetworkIDObject.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace RakNet
{
    class NetworkIDManager;
}

namespace vesk::rpcs
{
    class RPC3;

    enum class InvokeResultCodes
    {
        Success,
        // The addressed object is not of the handler's class.
        WrongObject,
    };

    // What a handler is given for one incoming call.
    struct InvokeArgs
    {
        // The outer argument stream of the frame.
        RakNet::BitStream* bitStream = nullptr;
        RakNet::NetworkIDManager* networkIDManager = nullptr;
        RPC3* caller = nullptr;
        // The addressed object's parent when it has one, else the object; null
        // for a call without network id.
        void* thisPtr = nullptr;
        // The addressed object itself.
        RakNet::NetworkIDObject* object = nullptr;
    };

    using RpcHandler = std::function<InvokeResultCodes(InvokeArgs&)>;

    struct RpcHandlerEntry
    {
        uint32_t id = 0;
        bool isObjectMember = false;
        RpcHandler handler;
        std::unique_ptr<RpcHandlerEntry> next;
    };

    // The handlers by RPC id: 256 buckets chosen by the id's low byte, each a
    // singly linked list searched for the exact id.
    class RpcTable
    {
    public:
        static constexpr size_t BucketCount = 256;

        // Keeps the first handler of an id: a second registration of the same
        // id returns false and changes nothing.
        bool Register(uint32_t id, bool isObjectMember, RpcHandler handler);

        // A handler without arguments, member of a handler class C. The
        // handler classes are bases of the networked objects, so a call that
        // addresses an object of another kind is refused rather than run on it.
        template <class C>
        bool Register(uint32_t id, void (C::*method)())
        {
            return Register(id, true, [method](InvokeArgs& args) {
                C* self = dynamic_cast<C*>(args.object);
                if (self == nullptr)
                    return InvokeResultCodes::WrongObject;
                (self->*method)();
                return InvokeResultCodes::Success;
            });
        }

        // A handler of the inner argument stream, member of a handler class C.
        template <class C>
        bool Register(uint32_t id, void (C::*method)(RakNet::BitStream&))
        {
            return Register(id, true, [method](InvokeArgs& args) {
                C* self = dynamic_cast<C*>(args.object);
                if (self == nullptr)
                    return InvokeResultCodes::WrongObject;
                RakNet::BitStream inner;
                UnwrapInner(*args.bitStream, inner);
                (self->*method)(inner);
                return InvokeResultCodes::Success;
            });
        }

        const RpcHandlerEntry* Find(uint32_t id) const;

    private:
        static void UnwrapInner(RakNet::BitStream& outer, RakNet::BitStream& inner);

        std::array<std::unique_ptr<RpcHandlerEntry>, BucketCount> m_buckets;
    };
}
