#pragma once

#include <cstddef>
#include <new>

namespace vesk::shared
{
    // Memory for the arrays that the streaming passes grow by the million:
    // a first pass over a crowd writes tens of megabytes of set entries, and
    // on fresh small pages the faults cost more than the work. The pool
    // takes its memory in large regions asked to be backed by huge pages,
    // hands out blocks of a few sizes, and keeps freed blocks for the next
    // array that grows; it gives nothing back to the system. Blocks above
    // MaxBlock come from the ordinary heap. Safe from any thread.
    class BlockPool
    {
    public:
        static constexpr std::size_t MaxBlock = std::size_t(1) << 20;

        // At least bytes; throws std::bad_alloc when the system has no more.
        static void* Allocate(std::size_t bytes);
        // bytes as given to the Allocate that made the block.
        static void Free(void* block, std::size_t bytes) noexcept;

        // The size of the block Allocate hands out for bytes, for the tests.
        static std::size_t BlockSize(std::size_t bytes);
    };

    // A standard allocator over the pool, for the containers that hold it.
    template <class T>
    struct PoolAllocator
    {
        using value_type = T;

        PoolAllocator() = default;
        template <class U>
        PoolAllocator(const PoolAllocator<U>&) noexcept
        {
        }

        T* allocate(std::size_t count)
        {
            if (count > MaxCount())
                throw std::bad_alloc();
            return static_cast<T*>(BlockPool::Allocate(count * sizeof(T)));
        }
        void deallocate(T* block, std::size_t count) noexcept { BlockPool::Free(block, count * sizeof(T)); }

        static constexpr std::size_t MaxCount() { return static_cast<std::size_t>(-1) / 2 / sizeof(T); }

        template <class U>
        bool operator==(const PoolAllocator<U>&) const noexcept
        {
            return true;
        }
        template <class U>
        bool operator!=(const PoolAllocator<U>&) const noexcept
        {
            return false;
        }
    };
}
