/*
 * Stores RPC handlers in 256 buckets picked by the id's low byte, each bucket a chain of entries.
 * Register adds an entry to the end of its bucket's chain unless the id is already there, and Find
 * walks that chain for an exact match.
 */
#include "net/RpcTable.h"

#include "net/RpcFrame.h"

namespace vesk::rpcs
{
    bool RpcTable::Register(uint32_t id, bool isObjectMember, RpcHandler handler)
    {
        // Walking by pointer-to-slot lets the new entry go straight into the empty bucket head or
        // the null next link at the chain's end. For example, 0x1203 and 0x0103 share bucket 0x03.
        std::unique_ptr<RpcHandlerEntry>* slot = &m_buckets[id & 0xFF];
        while (*slot)
        {
            if ((*slot)->id == id)
                return false;
            slot = &(*slot)->next;
        }
        auto entry = std::make_unique<RpcHandlerEntry>();
        entry->id = id;
        entry->isObjectMember = isObjectMember;
        entry->handler = std::move(handler);
        *slot = std::move(entry);
        return true;
    }

    const RpcHandlerEntry* RpcTable::Find(uint32_t id) const
    {
        for (const RpcHandlerEntry* entry = m_buckets[id & 0xFF].get(); entry != nullptr; entry = entry->next.get())
        {
            if (entry->id == id)
                return entry;
        }
        return nullptr;
    }

    void RpcTable::UnwrapInner(RakNet::BitStream& outer, RakNet::BitStream& inner)
    {
        RpcFrame::UnwrapArguments(outer, inner);
    }
}
