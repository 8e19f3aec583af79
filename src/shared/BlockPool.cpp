#include "shared/BlockPool.h"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_POOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VESK_POOL_ASAN 1
#endif

#ifdef VESK_POOL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define VESK_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define VESK_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define VESK_POISON(address, size) ((void)(address), (void)(size))
#define VESK_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace vesk::shared
{
    namespace
    {
        constexpr std::size_t HugePage = std::size_t(2) << 20;
        constexpr std::size_t RegionSize = 16 * HugePage;
        // Blocks come in the sizes 2^k and 3 * 2^(k-1) from 64 bytes up: an
        // array is never more than a third larger than it asked for.
        constexpr std::size_t MinShift = 6;
        constexpr std::size_t MinBlock = std::size_t(1) << MinShift;

        std::size_t ClassOf(std::size_t bytes)
        {
            if (bytes <= MinBlock)
                return 0;
            // The power of two at or below bytes - 1, so that exact powers
            // of two stay in their own class.
            const std::size_t below = std::size_t(63 - __builtin_clzll(static_cast<unsigned long long>(bytes - 1)));
            const std::size_t power = std::size_t(1) << below;
            const std::size_t step = (below - MinShift) * 2 + 1;
            return bytes <= power + power / 2 ? step : step + 1;
        }

        std::size_t SizeOfClass(std::size_t sizeClass)
        {
            if (sizeClass == 0)
                return MinBlock;
            const std::size_t power = std::size_t(1) << ((sizeClass - 1) / 2 + MinShift);
            return sizeClass % 2 == 1 ? power + power / 2 : 2 * power;
        }

        constexpr std::size_t ClassCount = (20 - MinShift) * 2 + 1;

        struct FreeBlock
        {
            FreeBlock* next;
        };

        class Pool
        {
        public:
            void* Allocate(std::size_t sizeClass)
            {
                const std::size_t size = SizeOfClass(sizeClass);
                std::lock_guard<std::mutex> lock(m_mutex);
                if (FreeBlock* block = m_free[sizeClass])
                {
                    m_free[sizeClass] = block->next;
                    VESK_UNPOISON(block, size);
                    return block;
                }
                if (static_cast<std::size_t>(m_end - m_next) < size)
                    NewRegion();
                void* block = m_next;
                m_next += size;
                VESK_UNPOISON(block, size);
                return block;
            }

            void Free(void* address, std::size_t sizeClass)
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                Push(address, sizeClass);
            }

        private:
            void Push(void* address, std::size_t sizeClass)
            {
                auto* block = static_cast<FreeBlock*>(address);
                VESK_UNPOISON(block, sizeof(FreeBlock));
                block->next = m_free[sizeClass];
                m_free[sizeClass] = block;
                VESK_POISON(reinterpret_cast<char*>(block) + sizeof(FreeBlock), SizeOfClass(sizeClass) - sizeof(FreeBlock));
            }

            void NewRegion()
            {
                // What is left of the region goes to the free lists, largest
                // blocks first; every size is a multiple of the smallest.
                for (std::size_t sizeClass = ClassCount; sizeClass-- > 0;)
                {
                    while (static_cast<std::size_t>(m_end - m_next) >= SizeOfClass(sizeClass))
                    {
                        Push(m_next, sizeClass);
                        m_next += SizeOfClass(sizeClass);
                    }
                }

                // Aligned to a huge page, so the whole region can be backed
                // by them; the system may still give small pages.
                void* mapped = mmap(nullptr, RegionSize + HugePage, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
                if (mapped == MAP_FAILED)
                    throw std::bad_alloc();
                const auto start = reinterpret_cast<std::uintptr_t>(mapped);
                const std::uintptr_t aligned = (start + HugePage - 1) & ~(HugePage - 1);
                if (aligned > start)
                    munmap(mapped, aligned - start);
                if (const std::size_t tail = start + HugePage - aligned)
                    munmap(reinterpret_cast<void*>(aligned + RegionSize), tail);
#ifdef MADV_HUGEPAGE
                madvise(reinterpret_cast<void*>(aligned), RegionSize, MADV_HUGEPAGE);
#endif
                m_next = reinterpret_cast<char*>(aligned);
                m_end = m_next + RegionSize;
                VESK_POISON(m_next, RegionSize);
#ifdef VESK_POOL_ASAN
                // The leak checker looks for references in what it knows:
                // the entries here hold the only ones to some objects.
                __lsan_register_root_region(m_next, RegionSize);
#endif
            }

            std::mutex m_mutex;
            std::array<FreeBlock*, ClassCount> m_free{};
            char* m_next = nullptr;
            char* m_end = nullptr;
        };

        Pool& ThePool()
        {
            // Never destroyed: sets of objects that outlive main free into it.
            static Pool* pool = new Pool;
            return *pool;
        }
    }

    void* BlockPool::Allocate(std::size_t bytes)
    {
        if (bytes > MaxBlock)
            return ::operator new(bytes);
        return ThePool().Allocate(ClassOf(bytes));
    }

    void BlockPool::Free(void* block, std::size_t bytes) noexcept
    {
        if (!block)
            return;
        if (bytes > MaxBlock)
        {
            ::operator delete(block);
            return;
        }
        ThePool().Free(block, ClassOf(bytes));
    }

    std::size_t BlockPool::BlockSize(std::size_t bytes)
    {
        return bytes > MaxBlock ? bytes : SizeOfClass(ClassOf(bytes));
    }
}
