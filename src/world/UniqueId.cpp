#include "world/UniqueId.h"

#include <stdexcept>

namespace vesk
{
    uint32_t IdPool::Allocate()
    {
        if (!m_free.empty())
        {
            const uint32_t id = m_free.back();
            m_free.pop_back();
            return id;
        }
        // 0xFFFFFFFE is held back as well: once the counter would reach the
        // invalid id it stays there and never wraps to 0.
        if (m_next >= InvalidId - 1)
        {
            m_next = InvalidId;
            throw std::runtime_error("Ran out of entity ids");
        }
        return m_next++;
    }
}
