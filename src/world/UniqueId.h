#pragma once

#include <cstdint>
#include <deque>

namespace vesk
{
    // Marks an id field that names no object; never issued by a pool.
    constexpr uint32_t InvalidId = 0xFFFFFFFF;

    // Hands out the ids of one type of object. A released id is reused before
    // any fresh one, most recently released first, so ids stay small and an id
    // that has just become free is the next one a script sees again.
    class IdPool
    {
    public:
        explicit IdPool(uint32_t next = 0) : m_next(next) {}

        // Throws std::runtime_error "Ran out of entity ids" when every id that
        // may be issued is taken; the pool is then unchanged.
        uint32_t Allocate();
        void Release(uint32_t id) { m_free.push_back(id); }

    private:
        std::deque<uint32_t> m_free;
        uint32_t m_next;
    };

    // Base of every world and entity: gives the object an id unique among the
    // live objects of type T for the object's whole life. The id goes back to
    // the pool when the object is destroyed, not when its manager drops it.
    template <class T>
    class UniqueId
    {
    public:
        UniqueId() : m_id(Pool().Allocate()) {}
        virtual ~UniqueId() { Pool().Release(m_id); }

        UniqueId(const UniqueId&) = delete;
        UniqueId& operator=(const UniqueId&) = delete;

        uint32_t GetId() const { return m_id; }

        // One pool per type for the life of the process. Built on first use,
        // so it exists before the first object of T and outlives the last.
        static IdPool& Pool()
        {
            static IdPool pool;
            return pool;
        }

    private:
        const uint32_t m_id;
    };
}
